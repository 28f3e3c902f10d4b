// SPDX-License-Identifier: MIT
// Where this build tree keeps what the tests start and read: the build's programs, the TLS test
// server's key, the folder for test output and, in a cross build, the emulator. CMake writes the
// values into a small source of the build tree (BuildPaths.cpp, in the tests folder of the
// tree), so that the test sources compile to the same objects in every build tree of the same
// compiler and flags, and a compiler cache serves them from one configuration to the next.
#pragma once

namespace BuildPaths {

extern const char* const kProgram;             // the mailer, DaVozavev
extern const char* const kRecordingProgram;    // DaVozavev_recording
extern const char* const kTls12Program;        // DaVozavev_tls12
extern const char* const kTls12VerifyProgram;  // DaVozavev_tls12_verify
extern const char* const kTls10Program;        // DaVozavev_tls10
extern const char* const kTestOutputDir;       // the tests folder of the build tree
// The key the build made for the TLS test server; empty when it could not make one.
extern const char* const kServerKey;
// The emulator that runs a cross build's programs, its words separated by '|'; empty in a
// native build.
extern const char* const kEmulator;

}  // namespace BuildPaths
