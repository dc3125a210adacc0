// server/local/link_opener.hpp
// Hands a web address to the desktop's link handler (xdg-open), in a process
// of its own started without a shell. The caller does not wait for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarveno {

// Starts the handler with the address as its only argument. Nothing on
// success; the system's error text when the process cannot be started.
std::optional<std::string> open_link(std::string_view url);

// Tests: the program started in place of "xdg-open" (looked up in PATH); an
// empty text restores the default.
void set_link_opener_program(std::string program);

}  // namespace tarveno
