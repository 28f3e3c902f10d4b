// SPDX-License-Identifier: MIT
// What the transcript says about a run beyond its dialogue: how the client connects (its
// settings line) and, after a failure, its cause in words, told by the exception's class and
// fields where they say more than its message.
#pragma once

#include <exception>
#include <string>

class TIdTCPClientCustom;

// The connection settings of AClient and its handler in one line: host, port, TLS mode, the TLS
// versions offered, what is checked of the server's certificate, the time-outs; never a
// credential.
std::u16string TraceSettingsText(TIdTCPClientCustom& AClient);
// The cause of E, which ended AStep (the command or connect step it failed at), in words; empty
// when E tells nothing beyond its message.
std::u16string TraceCauseText(const std::exception& E, const std::u16string& AStep);
