// SPDX-License-Identifier: MIT
// One bounded question to a server on a Unix-domain socket: whether it answers at all.
#pragma once

#include <string>
#include <string_view>

enum class LocalAnswer {
  Answered,  // some reply came
  Refused,   // no connection, the request could not be sent, or the server closed
  Silent,    // no reply within the limit, or the server takes no more connections
};

// Connects to the socket at path, sends request, and waits up to limitMs for a reply, whose
// content is not looked at.
LocalAnswer AskLocalSocket(const std::string& path, std::string_view request, int limitMs);
