// The parts of the socket service that need no operating system.
#include "platform/socket.hpp"

#include <charconv>
#include <cstdint>

namespace platform::socket {

namespace {

// A decimal number of at most `max` without sign or leading zeros.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  // Five digits are enough for 65535 and keep the value far from overflowing unsigned; "0" passes,
  // "00" and "080" do not.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so for "12a" the end pointer falls short of the text
  // and the number is refused.
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

int remaining_ms(Clock::time_point deadline) {
  // Rounded up so that 0.3 ms left polls for 1 ms; rounded down it would be 0, a time-out before
  // the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

Address loopback_v4(std::uint16_t port) { return Address{{127, 0, 0, 1}, port}; }

std::string to_string(const Address& address) {
  std::string out;
  for (std::size_t i = 0; i < address.ip.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(address.ip[i]);
  }
  out += ':';
  out += std::to_string(address.port);
  return out;
}

std::optional<Address> parse_address(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  Address address;
  address.port = static_cast<std::uint16_t>(*port);
  std::string_view host = text.substr(0, colon);
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = host.find('.');
    // The first three octets need a dot after them and the fourth must have none: "1.2.3" fails at
    // i = 2, "1.2.3.4.5" at i = 3.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto octet = parse_decimal(host.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address.ip[i] = static_cast<std::uint8_t>(*octet);
    host = i < 3 ? host.substr(dot + 1) : std::string_view{};
  }
  return address;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before its number is overwritten, or it would leak.
    close();
    handle_ = other.release();
  }
  return *this;
}

Socket::~Socket() { close(); }

std::uintptr_t Socket::release() noexcept {
  std::uintptr_t h = handle_;
  // Ownership passes to the caller: the destructor's close() then finds nothing to close.
  handle_ = kInvalid;
  return h;
}

}  // namespace platform::socket
