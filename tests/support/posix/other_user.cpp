/*
 * Uses root's rights to run code as "nobody" or to hand that user a path. The switch happens in a
 * forked child, because a process that has given up root this way cannot take it back, and the
 * test process must stay root.
 */
#include "support/other_user.hpp"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

std::optional<int> run_as_other_user(const std::function<int()>& body) {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || nobody->pw_uid == 0) return std::nullopt;
  uid_t uid = nobody->pw_uid;
  gid_t gid = nobody->pw_gid;
  pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    // The order matters: dropping groups and changing the group need root, which setuid gives up.
    // Status 125 reports a failed switch, and body is then not run.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    int rc = body();
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> give_to_other_user(const std::filesystem::path& path) {
  if (::geteuid() != 0) return "only root can give a file to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody || nobody->pw_uid == 0) return "this system has no unprivileged user \"nobody\"";
  if (::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "lchown failed";
  return std::nullopt;
}

}  // namespace test_support
