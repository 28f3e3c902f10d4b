// SPDX-License-Identifier: MIT
// The TLS settings chosen when the program is built: builds that offer TLS 1.2 and later, with
// and without checking the server, run against a TLS 1.2-only server whose certificate comes
// from a test CA; a build that offers TLS 1.0 alone (the mailer before TLS 1.0 to 1.3 became the
// default) reaches only a server that speaks TLS 1.0. (The default build against each kind of
// server: Unit_MailTest.)
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/BuildPaths.h"
#include "support/Process.h"
#include "support/ScriptedServer.h"
#include "support/TlsTestServer.h"
#include "support/TraceLines.h"

namespace {

using Certificate = TlsTestServer::Certificate;
using Protocol = TlsTestServer::Protocol;

struct BuildRun {
  std::unique_ptr<ScriptedServer> script = std::make_unique<ScriptedServer>();
  std::unique_ptr<TlsTestServer> tls;
  ProcessResult process;
};

// Runs a build against a fresh server (TLS 1.2-only unless protocol says otherwise) presenting
// certificate; the test CA is trusted by the build when trustTestCA. With a trace path the run
// writes its transcript there.
BuildRun RunBuild(const char* binary, Certificate certificate, bool trustTestCA,
                  Protocol protocol = Protocol::Tls12Plus, const std::string& trace = {}) {
  BuildRun run;
  run.script->WaitMs(3000);
  TlsTestServer::Options options;
  options.protocol = protocol;
  options.certificate = certificate;
  ScriptedServer* script = run.script.get();
  options.session = [script](TestChannel& channel) { script->RunDialogue(channel); };
  run.tls = std::make_unique<TlsTestServer>(options);

  TempDir dir;
  std::vector<std::string> env = {"DAVOZAVEV_TEST_ROOT_CERT"};
  if (trustTestCA) {
    env = {"DAVOZAVEV_TEST_ROOT_CERT=" + dir.Write("test-ca.pem", TlsTestServer::TestCAPem())};
  }
  env.push_back(trace.empty() ? std::string("DAVOZAVEV_TRACE") : "DAVOZAVEV_TRACE=" + trace);
  run.process = RunProcess({binary, "127.0.0.1", std::to_string(run.tls->Port())}, env);
  EXPECT_TRUE(run.tls->WaitDone(15000));
  return run;
}

TEST(TlsBuildOptionsTest, DeliveredOnlyToAServerThatPassesTheBuildsChecks) {
  struct Case {
    const char* name;
    const char* binary;
    Certificate certificate;
    bool trustTestCA;
    bool delivered;
  };
  const Case cases[] = {
      {"1.2+, not checked: right name", BuildPaths::kTls12Program, Certificate::FromTestCA, true,
       true},
      {"1.2+, not checked: other name", BuildPaths::kTls12Program, Certificate::FromTestCAWrongName,
       true, true},
      {"1.2+, not checked: unknown issuer", BuildPaths::kTls12Program, Certificate::FromTestCA,
       false, true},
      {"1.2+, checked: right name", BuildPaths::kTls12VerifyProgram, Certificate::FromTestCA, true,
       true},
      {"1.2+, checked: other name", BuildPaths::kTls12VerifyProgram,
       Certificate::FromTestCAWrongName, true, false},
      {"1.2+, checked: CA not in the store", BuildPaths::kTls12VerifyProgram,
       Certificate::FromTestCA, false, false},
      {"1.2+, checked: self-signed", BuildPaths::kTls12VerifyProgram, Certificate::SelfSigned, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BuildRun run = RunBuild(c.binary, c.certificate, c.trustTestCA);
    // Silent and exit code 0 either way: the build changes what is accepted, nothing else.
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(run.process.out, "");
    EXPECT_EQ(run.process.err, "");
    const std::vector<std::string> lines = run.script->Transcript();
    if (c.delivered) {
      EXPECT_TRUE(run.tls->HandshakeCompleted());
      // "1.2+" includes the newest version, which both sides then agree on.
      EXPECT_EQ(run.tls->NegotiatedVersion(), "TLSv1.3");
      EXPECT_EQ(run.script->Messages().size(), 1u) << ::testing::PrintToString(lines);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "QUIT");
    } else {
      // Refused during the handshake: not a byte of the dialogue, not even the user name.
      EXPECT_FALSE(run.tls->HandshakeCompleted());
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
      EXPECT_EQ(run.script->Received(), "");
    }
  }
}

// DAVOZAVEV_TLS_VERSIONS=1.0 offers TLS 1.0 alone, at security level 0, for servers that speak
// nothing newer. A server that speaks TLS 1.0 gets the report in TLS 1.0; one on OpenSSL's
// defaults, or one that accepts TLS 1.2 and newer only, refuses the handshake, and the
// transcript says why.
TEST(TlsBuildOptionsTest, TheTls10BuildReachesOnlyTls10Servers) {
  struct Case {
    const char* name;
    Protocol protocol;
    bool delivered;
    std::string cause;  // the transcript's cause line, when refused
  };
  const std::string versions = "(this build offers TLS 1.0)";
  const Case cases[] = {
      {"TLS 1.0 only", Protocol::Tls10Only, true, ""},
      {"OpenSSL's defaults", Protocol::Defaults, false,
       "cause: the server answered the client's hello with the alert \"internal error\": the "
       "server and this build probably share no TLS version or signature algorithm " +
           versions},
      {"TLS 1.2 and newer", Protocol::Tls12Plus, false,
       "cause: the server answered with the alert \"protocol version\": the server and this "
       "build share no TLS version or signature algorithm " +
           versions},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = dir.path() + "/" + std::to_string(&c - cases) + ".trace";
    const BuildRun run =
        RunBuild(BuildPaths::kTls10Program, Certificate::SelfSigned, false, c.protocol, trace);
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(run.process.out + run.process.err, "");
    const std::vector<std::string> lines = TraceLines(trace);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(", TLS versions offered: TLS 1.0, server certificate not checked"),
              std::string::npos)
        << lines[0];
    if (c.delivered) {
      EXPECT_EQ(run.tls->NegotiatedVersion(), "TLSv1");
      EXPECT_EQ(run.script->Messages().size(), 1u);
    } else {
      EXPECT_FALSE(run.tls->HandshakeCompleted());
      EXPECT_TRUE(run.script->Transcript().empty());
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines.back(), c.cause);
    }
  }
}

// The test CA can only be trusted by the test builds: the program that ships reads nothing
// from its environment.
TEST(TlsBuildOptionsTest, TheShippedProgramHasNoTestSeam) {
  std::ifstream in(BuildPaths::kProgram, std::ios::binary);
  ASSERT_TRUE(in);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(bytes.find("DAVOZAVEV_TEST_ROOT_CERT"), std::string::npos);
  std::ifstream test(BuildPaths::kTls12VerifyProgram, std::ios::binary);
  const std::string testBytes{std::istreambuf_iterator<char>(test),
                              std::istreambuf_iterator<char>()};
  EXPECT_NE(testBytes.find("DAVOZAVEV_TEST_ROOT_CERT"), std::string::npos);
}

}  // namespace
