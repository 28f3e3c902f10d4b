// SPDX-License-Identifier: MIT
// Scripted SMTP test server over plain TCP or any other TestChannel.
#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace {

// Ceiling for one line read from the client, so a runaway client cannot grow the buffer.
constexpr size_t kMaxLineBytes = 1 << 20;
// Ceiling for a flood, in case the client keeps reading forever.
constexpr size_t kMaxFloodBytes = size_t(256) << 20;
// Slice of every blocking wait, so that Stop is noticed promptly.
constexpr int kSliceMs = 50;

// Channel over one accepted TCP socket that it owns. Close and Reset each close the descriptor and
// set fd_ to -1, so whichever runs first wins and later calls, including the one from the
// destructor, do nothing.
class PlainTestChannel : public TestChannel {
 public:
  explicit PlainTestChannel(int fd) : fd_(fd) {
    const int one = 1;
    // Disables Nagle coalescing so that each small reply, and each single byte of a byteByByte
    // write, leaves at once instead of being batched with the next.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PlainTestChannel() override { Close(false); }

  // Returns -1 on time-out, on a poll or recv error, and after Close or Reset. Returns 0 only when
  // recv reports the peer's orderly close, which readLine in RunDialogue takes as the end of the
  // dialogue.
  ssize_t Read(void* buffer, size_t size, int timeoutMs) override {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, timeoutMs);
    if (r <= 0) return -1;
    const ssize_t n = recv(fd_, buffer, size, 0);
    return n < 0 ? -1 : n;
  }

  // Each round waits up to kDefaultWaitMs for room and then sends without blocking, advancing past
  // partial sends. For example, 100 bytes of which send takes 60 leave 40 for the next round.
  bool WriteAll(const void* data, size_t size) override {
    const auto* p = static_cast<const char*>(data);
    while (size > 0 && fd_ >= 0) {
      // A peer that stops reading must not block the server for good.
      pollfd pf{fd_, POLLOUT, 0};
      if (poll(&pf, 1, ScriptedServer::kDefaultWaitMs) <= 0) return false;
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the test process. MSG_DONTWAIT keeps the time spent here bounded by the poll
      // above.
      const ssize_t n = send(fd_, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return false;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    // Is false when the loop left early because the descriptor was closed with bytes still unsent.
    return size == 0;
  }

  // The flag has no meaning for plain TCP. shutdown before close sends the FIN explicitly.
  void Close(bool) override {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_WR);
    close(fd_);
    fd_ = -1;
  }

  void Reset() override {
    if (fd_ < 0) return;
    // A zero-second linger makes close discard unsent data and abort the connection with a reset
    // rather than a FIN.
    const linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Takes the text up to the first space, or the whole line when there is none, and upper-cases it.
// For example, "ehlo host" gives "EHLO". An empty line gives an empty verb, which DefaultAction
// answers with 500.
std::string Verb(const std::string& line) {
  std::string verb = line.substr(0, line.find(' '));
  for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb;
}

// With a start position of 0, rfind can only match at the very beginning.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

ServerAction Reply(std::string line) { return Reply(std::vector<std::string>{std::move(line)}); }

ServerAction Reply(std::vector<std::string> lines) {
  ServerAction a;
  a.kind = ServerAction::Kind::Reply;
  a.lines = std::move(lines);
  return a;
}

ServerAction Silence(int ms) {
  ServerAction a;
  a.kind = ServerAction::Kind::Silence;
  a.delayMs = ms;
  return a;
}

ServerAction CloseMidLine(std::string partial) {
  ServerAction a;
  a.kind = ServerAction::Kind::CloseMidLine;
  a.partial = std::move(partial);
  return a;
}

ServerAction CloseConnection() {
  ServerAction a;
  a.kind = ServerAction::Kind::Close;
  return a;
}

ServerAction ResetConnection() {
  ServerAction a;
  a.kind = ServerAction::Kind::Reset;
  return a;
}

// The line is kept as lines[0]. Perform repeats it, and falls back to a fixed line when lines is
// empty.
ServerAction Flood(std::string line) {
  ServerAction a;
  a.kind = ServerAction::Kind::Flood;
  a.lines = {std::move(line)};
  return a;
}

std::unique_ptr<TestChannel> ScriptedServer::PlainChannel(int fd) {
  return std::make_unique<PlainTestChannel>(fd);
}

ScriptedServer::ScriptedServer(ChannelFactory factory)
    : factory_(factory ? std::move(factory) : ChannelFactory(&ScriptedServer::PlainChannel)) {}

// Stopping here joins the server thread. Destroying a std::thread that is still joinable would
// terminate the process.
ScriptedServer::~ScriptedServer() { Stop(); }

// overrides_ is a multimap, so one step can hold several entries, and an equal key never replaces
// an earlier one. Among entries with the same occurrence, ActionFor returns the first one added.
// The server thread reads overrides_ without the mutex.
ScriptedServer& ScriptedServer::On(const std::string& step, ServerAction action, int occurrence) {
  overrides_.emplace(step, std::make_pair(occurrence, std::move(action)));
  return *this;
}

void ScriptedServer::Start() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("ScriptedServer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free ephemeral port on loopback, and getsockname reads the
  // chosen port back for Port().
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    throw std::runtime_error("ScriptedServer: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // AcceptLoop polls the read end of this pipe next to the listener. A byte written by Stop is the
  // only thing that ends its otherwise unbounded poll.
  if (pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("ScriptedServer: pipe failed");
  thread_ = std::thread([this] { AcceptLoop(); });
}

// stopping_ is set under the mutex so a waiter in SleepUnlessStopped cannot miss it between
// checking its predicate and sleeping. The pipe byte wakes AcceptLoop. The descriptors are closed
// only after the join, so the thread never polls a closed descriptor.
void ScriptedServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (wakeFd_[1] >= 0) {
    const char c = 0;
    [[maybe_unused]] ssize_t n = write(wakeFd_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  // Each descriptor is reset to -1, so a second Stop, such as the destructor's after an explicit
  // Stop, closes nothing twice.
  for (int* fd : {&listenFd_, &wakeFd_[0], &wakeFd_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

// Serves one connection at a time on the server thread: accept, count, build the channel, play the
// whole dialogue, then close it. Clients that connect meanwhile wait in the listen backlog of 8.
void ScriptedServer::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe ends the loop, even when a connection is waiting too.
    if (fds[1].revents != 0 || stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
    }
    std::unique_ptr<TestChannel> channel = factory_(fd);
    if (channel) {
      RunDialogue(*channel);
      channel->Close(true);
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      ++dialoguesDone_;
    }
    changed_.notify_all();
  }
}

// Returns true when the full time passed without a stop and false as soon as stopping_ is set.
// With ms of 0 or less, it only checks stopping_ once.
bool ScriptedServer::SleepUnlessStopped(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return stopping_.load(); });
}

ServerAction ScriptedServer::ActionFor(const std::string& step, const std::string& line,
                                       std::map<std::string, int>& counts) const {
  // The count is incremented before the lookup, so the first occurrence of a step is 1. counts
  // belongs to one connection, so numbering restarts for each connection.
  const int n = ++counts[step];
  auto [first, last] = overrides_.equal_range(step);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == n) return it->second.second;
  }
  // An exact occurrence beats an occurrence-0 entry. With On("RCPT", x, 2) and On("RCPT", y), the
  // first RCPT gets y, the second gets x, and the third gets y again.
  for (auto it = first; it != last; ++it) {
    if (it->second.first == 0) return it->second.second;
  }
  return DefaultAction(step, line);
}

ServerAction ScriptedServer::DefaultAction(const std::string& step, const std::string& line) {
  if (step == "GREETING") return Reply("220 scripted.test ESMTP ready");
  if (step == "EHLO") {
    return Reply({"250-scripted.test greets you", "250-AUTH LOGIN PLAIN", "250-8BITMIME",
                  "250 SIZE 10240000"});
  }
  if (step == "HELO") return Reply("250 scripted.test");
  if (step == "AUTH") {
    // LOGIN asks for the user name unless the command carried it; PLAIN with its initial
    // response is accepted at once.
    const std::string upper = Verb(line.substr(std::min(line.size(), size_t(5))));
    // A second space means an argument follows the mechanism, as in "AUTH LOGIN user" or "AUTH
    // PLAIN" followed by its initial response.
    const bool initial = std::count(line.begin(), line.end(), ' ') >= 2;
    if (upper == "LOGIN") return Reply(initial ? "334 UGFzc3dvcmQ6" : "334 VXNlcm5hbWU6");
    if (upper == "PLAIN" && initial) return Reply("235 2.7.0 Authentication successful");
    // PLAIN without an initial response gets an empty 334 challenge. RunDialogue then handles the
    // next line as AUTH-PASS.
    if (upper == "PLAIN") return Reply("334 ");
    return Reply("504 5.5.4 Unrecognized authentication type");
  }
  if (step == "AUTH-USER") return Reply("334 UGFzc3dvcmQ6");
  if (step == "AUTH-PASS") return Reply("235 2.7.0 Authentication successful");
  if (step == "MAIL") return Reply("250 2.1.0 Sender OK");
  if (step == "RCPT") return Reply("250 2.1.5 Recipient OK");
  if (step == "DATA") return Reply("354 Start mail input; end with <CRLF>.<CRLF>");
  if (step == "DATA-END") return Reply("250 2.0.0 Message accepted");
  if (step == "RSET" || step == "NOOP") return Reply("250 2.0.0 OK");
  // ThenClose makes Perform close the channel after the reply and return false, which ends the
  // dialogue.
  if (step == "QUIT") return Reply("221 2.0.0 Bye").ThenClose();
  return Reply("500 5.5.1 Command unrecognized");
}

// In byte mode, the gap follows every byte including the last. Five bytes with a gap of 2 ms
// therefore take at least 10 ms, and a Stop cuts the write short.
bool ScriptedServer::WriteBytes(TestChannel& channel, const std::string& bytes, bool byteByByte,
                                int gapMs) {
  if (!byteByByte) return channel.WriteAll(bytes);
  for (char c : bytes) {
    if (!channel.WriteAll(&c, 1)) return false;
    if (!SleepUnlessStopped(gapMs)) return false;
  }
  return true;
}

bool ScriptedServer::Perform(TestChannel& channel, const ServerAction& action) {
  // The delay applies to every kind. For Silence it is the whole effect.
  if (action.delayMs > 0 && !SleepUnlessStopped(action.delayMs)) return false;
  const std::string eol = action.lfOnly ? "\n" : "\r\n";
  switch (action.kind) {
    case ServerAction::Kind::Silence:
      return true;
    case ServerAction::Kind::Close:
      channel.Close(true);
      return false;
    case ServerAction::Kind::Reset:
      channel.Reset();
      return false;
    case ServerAction::Kind::CloseMidLine:
      // The close follows whether or not the partial bytes could be written.
      WriteBytes(channel, action.partial, action.byteByByte, action.byteGapMs);
      channel.Close(true);
      return false;
    case ServerAction::Kind::Flood: {
      const std::string line = action.lines.empty() ? std::string("250-flood") : action.lines[0];
      std::string chunk;
      while (chunk.size() < 16384) chunk += line + eol;
      // Writing stops after kMaxFloodBytes, on Stop, or when WriteAll fails because the client
      // closed or stopped reading for kDefaultWaitMs. Either way the connection counts as over.
      for (size_t sent = 0; sent < kMaxFloodBytes && !stopping_; sent += chunk.size()) {
        if (!channel.WriteAll(chunk)) break;
      }
      return false;
    }
    case ServerAction::Kind::Reply: {
      std::string bytes;
      for (const std::string& l : action.lines) bytes += l + eol;
      if (!WriteBytes(channel, bytes, action.byteByByte, action.byteGapMs)) return false;
      if (action.closeAfter) {
        channel.Close(true);
        return false;
      }
      return true;
    }
  }
  // This is reached only for a kind value outside the listed enumerators.
  return false;
}

// Plays the script as a small state machine. buffer keeps bytes past the last complete line, so
// commands the client sent in one burst are answered one by one.
void ScriptedServer::RunDialogue(TestChannel& channel) {
  std::map<std::string, int> counts;
  std::string buffer;
  enum class Phase { Command, AuthUser, AuthPass, Data } phase = Phase::Command;
  std::string message;

  // One line from the client, or false when it closed, went silent too long, or the server stops.
  auto readLine = [&](std::string& line) {
    // The deadline restarts whenever bytes arrive, so waitMs_ bounds the client's silence, not the
    // time taken by a whole line.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
    for (;;) {
      const size_t lf = buffer.find('\n');
      if (lf != std::string::npos) {
        line = buffer.substr(0, lf);
        // Both CR LF and bare LF endings are accepted. The stored line has neither.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buffer.erase(0, lf + 1);
        std::lock_guard<std::mutex> lock(mutex_);
        transcript_.push_back(line);
        return true;
      }
      // A complete line already in the buffer is returned before these checks. A buffer past
      // kMaxLineBytes with no LF ends the dialogue.
      if (buffer.size() > kMaxLineBytes || stopping_ ||
          std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      char chunk[4096];
      // Short read slices let stopping_ and the deadline be checked every kSliceMs. A -1
      // (time-out) simply loops.
      const ssize_t n = channel.Read(chunk, sizeof chunk, kSliceMs);
      if (n == 0) return false;
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(chunk, static_cast<size_t>(n));
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
      }
    }
  };

  std::string line;
  // ActionFor receives the current line so that AUTH can inspect its mechanism. A step is
  // "positive" only for a Reply whose last line starts with '3', such as 334 or 354, and only DATA
  // and AUTH change phase on it.
  auto step = [&](const std::string& name) {
    const ServerAction action = ActionFor(name, line, counts);
    const bool goOn = Perform(channel, action);
    const bool positive = action.kind == ServerAction::Kind::Reply && !action.lines.empty() &&
                          StartsWith(action.lines.back(), "3");
    return std::make_pair(goOn, positive);
  };

  // The greeting is sent before anything is read. If its action ends the connection, no line is
  // read at all.
  bool goOn = step("GREETING").first;
  while (goOn && readLine(line)) {
    switch (phase) {
      // Body lines get no step of their own. Each is appended with CR LF, and a dot-stuffed line
      // such as ".." is kept as sent.
      case Phase::Data:
        if (line == ".") {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back(message);
          }
          message.clear();
          phase = Phase::Command;
          goOn = step("DATA-END").first;
        } else {
          message += line + "\r\n";
        }
        break;
      case Phase::AuthUser: {
        auto [more, positive] = step("AUTH-USER");
        goOn = more;
        // Only a 3xx answer to the user name leads to a password line. Any other answer returns to
        // command handling.
        phase = positive ? Phase::AuthPass : Phase::Command;
        break;
      }
      case Phase::AuthPass:
        goOn = step("AUTH-PASS").first;
        phase = Phase::Command;
        break;
      case Phase::Command: {
        const std::string verb = Verb(line);
        auto [more, positive] = step(verb);
        goOn = more;
        // Only a 3xx answer to DATA enters the data phase. With an override such as a 554, the
        // body lines that follow are read as commands.
        if (positive && verb == "DATA") phase = Phase::Data;
        if (positive && verb == "AUTH") {
          // "AUTH LOGIN <user>" carries the user name already, and PLAIN sends everything in
          // one line: the next line is the last one of the exchange.
          const bool oneMore = std::count(line.begin(), line.end(), ' ') >= 2 ||
                               Verb(line.substr(std::min(line.size(), size_t(5)))) == "PLAIN";
          // "AUTH LOGIN user" and "AUTH PLAIN" answered with 334 expect one more line, which goes
          // to AUTH-PASS. A bare "AUTH LOGIN" goes to AUTH-USER first.
          phase = oneMore ? Phase::AuthPass : Phase::AuthUser;
        }
        break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Every way out of the loop counts as a finished dialogue, including a stop or a time-out.
  ++dialoguesDone_;
  changed_.notify_all();
}

// count is cumulative over all connections since Start, and the predicate is checked under the
// mutex.
bool ScriptedServer::WaitDialogues(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return dialoguesDone_ >= count; });
}

// These accessors return copies taken under the mutex, so tests may call them while a dialogue is
// still running.
std::vector<std::string> ScriptedServer::Transcript() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transcript_;
}

std::string ScriptedServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> ScriptedServer::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// Counts every accepted socket, including those the factory refused.
int ScriptedServer::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}
