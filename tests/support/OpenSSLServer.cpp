// SPDX-License-Identifier: MIT
// `openssl s_server` as a child process of a test.
#include "support/OpenSSLServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>

#include "support/BuildPaths.h"
#include "support/Process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Deleters so that each OpenSSL object held in a std::unique_ptr is freed with its own free
// function on every return path of MakeCertificate.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// BIO_get_mem_data gives a pointer into the memory BIO and its length, with no terminating zero;
// the bytes are copied out so that the string outlives the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Binary and truncating, so the PEM text lands unchanged and replaces any file of the same name.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Only a 2048-bit request uses the key the build made, and only when kServerKey names one; any
// other size, or a file that cannot be opened or parsed, falls back to a freshly generated key.
// The caller owns the returned key.
EVP_PKEY* RsaKey(unsigned bits) {
  if (bits == 2048 && *BuildPaths::kServerKey != '\0') {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(BuildPaths::kServerKey, "re"),
                                               &std::fclose);
    EVP_PKEY* key = file ? PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key != nullptr) return key;
  }
  return EVP_RSA_gen(bits);
}

// Clamped at 0 because a negative timeout would make poll wait without limit.
int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Searches PATH the way a shell does. An empty entry stands for the current directory, and the
// loop runs while at <= size so that a trailing colon still yields that empty entry: "/a::/b:"
// tries /a, ., /b and . in turn. A candidate must be a regular, executable file.
std::string OpenSSLServer::Tool() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t colon = dirs.find(':', at);
    const std::string dir = dirs.substr(at, colon == std::string::npos ? colon : colon - at);
    std::string candidate = (dir.empty() ? "." : dir) + "/openssl";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  return {};
}

// Version value 2 is X.509 v3, since the field counts from 0. The serial is the key size, so that
// certificates of different sizes differ. Validity runs from one day back to 30 days ahead. The
// issuer is set to the subject and the certificate is signed with its own key, making it
// self-signed. For bits 2048 the files are dir/rsa2048-cert.pem and dir/rsa2048-key.pem.
OpenSSLServer::CertificateFiles OpenSSLServer::MakeCertificate(const std::string& dir,
                                                               unsigned bits) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(RsaKey(bits));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(bits));
  const long day = 24L * 60 * 60;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * day);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, BioFree> certPem(BIO_new(BIO_s_mem())), keyPem(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certPem.get(), cert.get());
  PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  const std::string base = dir + "/rsa" + std::to_string(bits);
  CertificateFiles files{base + "-cert.pem", base + "-key.pem"};
  WriteFile(files.cert, BioText(certPem.get()));
  WriteFile(files.key, BioText(keyPem.get()));
  return files;
}

// Port 0 lets the system pick a free port, and -naccept 1 ends the server after one connection.
// When the tool is missing, port_ stays 0, so Listening() is false and Output() gives the reason.
OpenSSLServer::OpenSSLServer(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, int timeoutMs) {
  const std::string tool = Tool();
  if (tool.empty()) {
    printed_ = "no openssl tool";
    return;
  }
  std::vector<std::string> argv = {tool, "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  // envStore and argv must outlive envp and argp, which point into their strings.
  std::vector<std::string> envStore = ChildEnvironment(env);
  std::vector<char*> envp, argp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Both pipes are close-on-exec, so the parent's ends never reach the child; the dup2 file
  // actions give the child clean copies as descriptors 0, 1 and 2, with standard output and error
  // sharing one pipe.
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  // The parent drops the child's ends, so that read sees end of file once the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  output_ = out[0];
  input_ = in[1];
  // The descriptors stay open and the destructor closes them; pid_ stays -1, so no kill is
  // attempted.
  if (spawned != 0) {
    printed_ = "could not start " + tool;
    return;
  }
  pid_ = pid;
  Read(timeoutMs, true);
}

// SIGTERM first, polled every 10 ms for up to 2 s, then SIGKILL and a blocking wait, so the child
// is always reaped.
OpenSSLServer::~OpenSSLServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10000);
    }
  }
  if (output_ >= 0) ::close(output_);
  if (input_ >= 0) ::close(input_);
}

void OpenSSLServer::Read(int timeoutMs, bool untilListening) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  static const std::regex kListening(R"(ACCEPT 127\.0\.0\.1:(\d+)\r?\n)");
  while (output_ >= 0) {
    if (untilListening) {
      std::smatch m;
      if (std::regex_search(printed_, m, kListening)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
        return;
      }
    }
    pollfd p{output_, POLLIN, 0};
    const int left = RemainingMs(deadline);
    // Time-out or poll failure returns with output_ still open, so a later Read can continue.
    if (left == 0 || ::poll(&p, 1, left) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    // End of output or a read error closes the pipe, so every later Read returns at once.
    if (n <= 0) {
      ::close(output_);
      output_ = -1;
      return;
    }
    printed_.append(buffer, static_cast<size_t>(n));
  }
}

// Without untilListening, Read runs until the child's output ends or the deadline passes; the text
// returned includes the start-up lines.
std::string OpenSSLServer::Output(int timeoutMs) {
  Read(timeoutMs, false);
  return printed_;
}
