// SPDX-License-Identifier: MIT
// The library's queue of errors as the TLS layer's own sources read it: taking the oldest error
// off and giving it in words. Only tls/ includes this header.
#pragma once

#include <string>
#include <string_view>

// The oldest queued error, taken off the queue; 0 when the library cannot say.
unsigned long PopError();

// The library's text for an error code; empty when the library has no way to give it.
std::u16string ErrorText(unsigned long code);

// message and text on lines of their own; text alone when message is empty.
std::u16string JoinMessage(std::u16string_view message, std::u16string_view text);
