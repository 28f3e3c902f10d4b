// SPDX-License-Identifier: MIT
// Scripted SMTP test server: correct by default, overridden per case. It listens on a loopback
// ephemeral port, plays an accepting SMTP dialogue, lets a test replace the answer to one step
// (a reply, a silence, a close in the middle of a line, bytes one at a time, LF-only line ends,
// a reset, an endless reply), bounds every wait, and hands back what the client wrote.
//
// Listening and the dialogue are separate: the server makes its channels through a factory
// (plain TCP by default; the TLS test server wraps accepted sockets in TLS), and RunDialogue
// plays the script over any TestChannel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestChannel.h"

// The answer to one step of the dialogue.
struct ServerAction {
  enum class Kind {
    Reply,         // write the lines
    Silence,       // answer nothing, go on reading
    CloseMidLine,  // write the partial bytes, then close
    Close,         // close the connection
    Reset,         // drop the connection with a reset
    Flood,         // write the first line again and again until the client goes away
  };
  Kind kind = Kind::Reply;
  std::vector<std::string> lines;  // reply lines without line ends
  std::string partial;             // CloseMidLine: bytes written before the close
  int delayMs = 0;                 // wait before acting (Silence: how long to stay silent)
  bool lfOnly = false;             // end lines with LF instead of CR LF
  bool byteByByte = false;         // write one byte at a time
  int byteGapMs = 2;               // byteByByte: pause after each byte
  bool closeAfter = false;         // close the connection after the reply

  ServerAction& LfOnly() {
    lfOnly = true;
    return *this;
  }
  ServerAction& ByteByByte(int gapMs = 2) {
    byteByByte = true;
    byteGapMs = gapMs;
    return *this;
  }
  ServerAction& ThenClose() {
    closeAfter = true;
    return *this;
  }
  ServerAction& After(int ms) {
    delayMs = ms;
    return *this;
  }
};

ServerAction Reply(std::string line);
ServerAction Reply(std::vector<std::string> lines);
// Keeps Reply({"250-a", "250 b"}) from being read as a string built from two pointers.
inline ServerAction Reply(std::initializer_list<std::string> lines) {
  return Reply(std::vector<std::string>(lines));
}
// Stays silent for ms (cut short when the server stops), then reads the next command.
ServerAction Silence(int ms);
ServerAction CloseMidLine(std::string partial);
ServerAction CloseConnection();
ServerAction ResetConnection();
// Streams the line (with its line end) until the client stops reading or goes away.
ServerAction Flood(std::string line);

class ScriptedServer {
 public:
  // Turns an accepted socket into a channel; returns null to drop the connection (for instance
  // after a failed TLS handshake).
  using ChannelFactory = std::function<std::unique_ptr<TestChannel>(int fd)>;

  // Steps that can be overridden: "GREETING", the command verbs ("EHLO", "HELO", "AUTH",
  // "MAIL", "RCPT", "DATA", "RSET", "NOOP", "QUIT", any other verb), and the pseudo-steps
  // "AUTH-USER" / "AUTH-PASS" (the lines after a 334 answer to AUTH) and "DATA-END" (the "."
  // line after the message).
  static constexpr int kDefaultWaitMs = 5000;

  explicit ScriptedServer(ChannelFactory factory = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Replaces the answer to the occurrence-th time (counted from 1 per connection) a step is
  // reached; occurrence 0 replaces every time. Call before Start.
  ScriptedServer& On(const std::string& step, ServerAction action, int occurrence = 0);
  ScriptedServer& Greeting(ServerAction action) { return On("GREETING", std::move(action)); }
  // Longest wait for the client's next bytes before the dialogue gives up.
  ScriptedServer& WaitMs(int ms) {
    waitMs_ = ms;
    return *this;
  }

  // Listens on 127.0.0.1 with an ephemeral port and serves connections one after another.
  void Start();
  uint16_t Port() const { return port_; }
  // Stops accepting, cuts short every wait and joins the server thread.
  void Stop();

  // Plays the dialogue over a channel until the client quits, closes, goes silent for longer
  // than the wait, or a step ends the connection. Safe to call from any thread.
  void RunDialogue(TestChannel& channel);

  // Waits until count dialogues have ended; false on time-out.
  bool WaitDialogues(int count, int timeoutMs);
  // Every line the client wrote, line ends removed, over all connections.
  std::vector<std::string> Transcript() const;
  // The raw bytes the client wrote, over all connections.
  std::string Received() const;
  // The message text of each DATA phase (the lines before ".", joined with CR LF, each line
  // followed by CR LF, dot-stuffing left as sent).
  std::vector<std::string> Messages() const;
  int Connections() const;

  static std::unique_ptr<TestChannel> PlainChannel(int fd);

 private:
  void AcceptLoop();
  bool SleepUnlessStopped(int ms);
  ServerAction ActionFor(const std::string& step, const std::string& line,
                         std::map<std::string, int>& counts) const;
  static ServerAction DefaultAction(const std::string& step, const std::string& line);
  // Performs the action; false when the connection is over.
  bool Perform(TestChannel& channel, const ServerAction& action);
  bool WriteBytes(TestChannel& channel, const std::string& bytes, bool byteByByte, int gapMs = 2);

  ChannelFactory factory_;
  std::multimap<std::string, std::pair<int, ServerAction>> overrides_;
  int waitMs_ = kDefaultWaitMs;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> transcript_;
  std::string received_;
  std::vector<std::string> messages_;
  int connections_ = 0;
  int dialoguesDone_ = 0;
};
