/*
 * Pins the one-time primer: its exact text, the version placed in it and the marker in the home
 * directory that stops a second offer. The fixture fixes the version through an environment
 * variable, so the block can be compared with a single literal. offer_primer_once returns that
 * text on the first call and nothing once the marker's name is taken, whatever kind of entry holds
 * it.
 */
#include "hooks/primer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_home.hpp"

namespace {

namespace primer = hooks::primer;

// The block exactly as the model is to receive it, for the version 1.99.99.
constexpr std::string_view kGolden = R"golden(<kdt-primer>
  <version>1.99.99</version>
  <instructions>
The KDT plugin was just installed on this machine. This is a one-time primer prompt.

Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):
  1. "Yes" — show the primer
  2. "Skip" — skip the primer

Question wording (verbatim): "The KDT plugin is installed! Do you want a brief primer?"

If the user picks "Yes", reply in chat with EXACTLY the content below, inside a fenced ``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the steps, do NOT change the slash command names:

--- KDT Getting Started ---
1. Start a live agent: Call `/live` in any session
2. `/clear` whenever you want: Your live agent will retain the important details across sessions.
3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This happens routinely in the background, too
4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply have your live agent do it!
5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is running, the live agent's background "psyche" will capture everything from before the session ended

If the user picks "Skip", reply with a single brief acknowledgment (one short sentence) and continue with whatever the user does next.

Either way, do NOT re-prompt the primer in this or any future session — the primer is suppressed forever after this invocation.
  </instructions>
</kdt-primer>)golden";

class PrimerTest : public test_support::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env_.set("KDT_OVERRIDE_PKG_VERSION", "1.99.99");
  }
};

TEST_F(PrimerTest, TheBlockByteForByteWithTheCurrentVersion) {
  // Comparing the whole text means a change of wording or line breaks in the primer has to be made
  // in kGolden too.
  EXPECT_EQ(primer::build_primer_body(), kGolden);
  // Without the override the version compiled in as YAV_VERSION is used, so just the opening lines
  // are compared here.
  env_.unset("KDT_OVERRIDE_PKG_VERSION");
  std::string plain = primer::build_primer_body();
  EXPECT_TRUE(plain.starts_with(std::string("<kdt-primer>\n  <version>") + YAV_VERSION + "</version>\n"))
      << plain.substr(0, 60);
  // 0x1b starts terminal colour codes, which have no place in text meant for the model.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

TEST_F(PrimerTest, OfferedOnceAndTheMarkerComesFirst) {
  auto first = primer::offer_primer_once();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, kGolden);
  EXPECT_TRUE(std::filesystem::is_regular_file(home() / "primer-offered"));
  // Asked twice, to show that a refusal leaves the marker standing.
  EXPECT_EQ(primer::offer_primer_once(), std::nullopt);
  EXPECT_EQ(primer::offer_primer_once(), std::nullopt);
}

TEST_F(PrimerTest, AnythingHoldingTheMarkerNameCountsAsOffered) {
  // A directory cannot be read as a marker file, yet its name alone is enough.
  std::filesystem::create_directory(home() / "primer-offered");
  EXPECT_EQ(primer::offer_primer_once(), std::nullopt);
  // Frees the name for the link; remove deletes a directory only when it is empty.
  std::filesystem::remove(home() / "primer-offered");
  // A link to nowhere is never followed to create its target.
  std::error_code ec;
  std::filesystem::create_symlink(home() / "elsewhere", home() / "primer-offered", ec);
  // Some systems, such as Windows without the needed privilege, refuse to create links; the
  // directory case has already run by then.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  // An existence check that follows links would call this dangling link missing and offer the
  // primer again.
  EXPECT_EQ(primer::offer_primer_once(), std::nullopt);
  // A file here would mean the marker had been created through the link, outside its own name.
  EXPECT_FALSE(std::filesystem::exists(home() / "elsewhere"));
}

}  // namespace
