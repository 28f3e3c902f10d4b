// SPDX-License-Identifier: MIT
#include "tls/IdSSLOpenSSLFunctions.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/SysUtils.h"
#include "support/BuildPaths.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::u16string> FailedLoads() { return FFailedLoadList.Lines(); }

// A scratch folder standing in for GIdOpenSSLPath, removed with the fixture.
class LibraryFolder {
 public:
  LibraryFolder() {
    path_ = fs::temp_directory_path() /
            ("davozavev-ssl-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    fs::create_directories(path_);
  }
  ~LibraryFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::u16string Prefix() const { return Utf8ToUtf16(path_.string() + "/"); }
  std::u16string NoSlash() const { return Utf8ToUtf16(path_.string()); }
  // Links a name in the folder to the library the system search finds under systemName: the
  // loader's own answer, so that it is the library of this program's architecture (on a
  // multiarch system, /usr/lib/x86_64-linux-gnu holds one that a 32-bit program cannot load).
  void LinkSystemLibrary(const std::string& name, const std::string& systemName) {
    void* handle = dlopen(systemName.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << "no " << systemName << " on this system: " << dlerror();
    link_map* map = nullptr;
    const bool found = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name[0];
    const std::string path = found ? map->l_name : "";
    dlclose(handle);
    ASSERT_TRUE(found) << systemName;
    fs::create_symlink(path, path_ / name);
  }
  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(path_ / name) << content;
  }

 private:
  fs::path path_;
};

// Each case points the binding at a folder and expects the load to fail with these texts; the
// binding is reloaded from the system afterwards so that later tests find it loaded.
class BindingFailureTest : public ::testing::Test {
 protected:
  void TearDown() override {
    UnLoadOpenSSLLibrary();
    GIdOpenSSLPath.clear();
    EXPECT_TRUE(LoadOpenSSLLibrary());
  }
  bool LoadFrom(const std::u16string& prefix) {
    UnLoadOpenSSLLibrary();
    GIdOpenSSLPath = prefix;
    return LoadOpenSSLLibrary();
  }
  LibraryFolder folder_;
};

TEST(OpenSSLBindingTest, LoadsTheSystemLibrariesOnceAndBindsTheTable) {
  ASSERT_TRUE(LoadOpenSSLLibrary())
      << (FFailedLoadList.Count() ? Utf16ToUtf8(FFailedLoadList[0]) : "");
  EXPECT_TRUE(SSLIsLoaded());
  EXPECT_EQ(FFailedLoadList.Count(), 0);
  EXPECT_NE(GIdOpenSSL.SSL_CTX_new, nullptr);
  EXPECT_NE(GIdOpenSSL.SSL_connect, nullptr);
  EXPECT_NE(GIdOpenSSL.ERR_error_string_n, nullptr);
  EXPECT_NE(GIdOpenSSL.SSL_pending, nullptr);
  EXPECT_EQ(GIdOpenSSL.OpenSSL_version_num() >> 28, 3u);
  // A second call finds everything in place.
  EXPECT_TRUE(LoadOpenSSLLibrary());
}

TEST_F(BindingFailureTest, EmptyFolderReportsTheCryptoLibraryFile) {
  EXPECT_FALSE(LoadFrom(folder_.Prefix()));
  EXPECT_FALSE(SSLIsLoaded());
  EXPECT_EQ(FailedLoads(),
            std::vector<std::u16string>{folder_.Prefix() +
                                        u"libcrypto.so.3 の読み込みに失敗しました (エラー #2)。"});
  EXPECT_EQ(GIdOpenSSL.SSL_CTX_new, nullptr);
  // The folder is a directory: the separator is supplied when the prefix lacks it.
  EXPECT_FALSE(LoadFrom(folder_.NoSlash()));
  EXPECT_EQ(FailedLoads(),
            std::vector<std::u16string>{folder_.Prefix() +
                                        u"libcrypto.so.3 の読み込みに失敗しました (エラー #2)。"});
}

TEST_F(BindingFailureTest, MissingOrUnusableSSLLibraryIsReportedWithItsError) {
  folder_.LinkSystemLibrary("libcrypto.so.3", "libcrypto.so.3");
  EXPECT_FALSE(LoadFrom(folder_.Prefix()));
  EXPECT_EQ(FailedLoads(),
            std::vector<std::u16string>{folder_.Prefix() +
                                        u"libssl.so.3 の読み込みに失敗しました (エラー #2)。"});
  folder_.WriteFile("libssl.so.3", "not a library\n");
  EXPECT_FALSE(LoadFrom(folder_.Prefix()));
  EXPECT_EQ(FailedLoads(),
            std::vector<std::u16string>{folder_.Prefix() +
                                        u"libssl.so.3 の読み込みに失敗しました (エラー #8)。"});
}

TEST_F(BindingFailureTest, LibraryWithoutTheRequiredExportsListsEachByName) {
  // libcrypto standing in for libssl: loads, but none of the SSL exports is there.
  folder_.LinkSystemLibrary("libcrypto.so.3", "libcrypto.so.3");
  folder_.LinkSystemLibrary("libssl.so.3", "libcrypto.so.3");
  EXPECT_FALSE(LoadFrom(folder_.Prefix()));
  const auto failed = FailedLoads();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.front(), u"OPENSSL_init_ssl");
  EXPECT_NE(std::find(failed.begin(), failed.end(), u"SSL_connect"), failed.end());
  // Optional exports are not failures.
  EXPECT_EQ(std::find(failed.begin(), failed.end(), u"SSL_pending"), failed.end());
  EXPECT_FALSE(SSLIsLoaded());
}

// The libraries the program names itself (readelf reads them for any architecture, where ldd
// only answers for programs this machine can run).
TEST(OpenSSLBindingTest, ProgramHasNoLinkTimeDependencyOnOpenSSL) {
  std::string out;
  if (FILE* p = popen(("readelf -d " + std::string(BuildPaths::kProgram) + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;
  EXPECT_EQ(out.find("libssl"), std::string::npos) << out;
  EXPECT_EQ(out.find("libcrypto"), std::string::npos) << out;
}

TEST(OpenSSLVersionGateTest, AdmitsLibreSSLAndTheOpenSSL3Generation) {
  struct Case {
    const char* text;
    std::optional<uint32_t> number;
    const char16_t* refusal;  // null: admitted
  };
  const Case cases[] = {
      {"OpenSSL 3.0.19 27 Jan 2026", 0x30000130u, nullptr},
      {"openssl 3.2.1", 0x30200010u, nullptr},
      {"", 0x30000130u, nullptr},
      {"OpenSSL 3.0.0", std::nullopt, nullptr},
      {"LibreSSL 3.8.2", 0x20000000u, nullptr},
      {"libressl 2.5.0", 0x10100000u, nullptr},
      {"BoringSSL", 0x30000130u, u"サポートされていない SSL ライブラリ: BoringSSL。"},
      {"OpenSSL 1.1.1w 11 Sep 2023", 0x1010117fu,
       u"サポートされていない SSL ライブラリ バージョン: 1010117F。"},
      {"OpenSSL 1.0.2u", 0x1000215fu,
       u"サポートされていない SSL ライブラリ バージョン: 1000215F。"},
      {"OpenSSL 4.0.0", 0x40000000u, u"サポートされていない SSL ライブラリ バージョン: 40000000。"},
      // The old numbering keeps the release in the low bits.
      {"OpenSSL 0.9.4", 0x00000904u, u"サポートされていない SSL ライブラリ バージョン: 00000904。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto refusal = CheckSSLLibraryVersion(c.text, c.number);
    if (c.refusal) {
      ASSERT_TRUE(refusal.has_value());
      EXPECT_EQ(*refusal, c.refusal);
    } else {
      EXPECT_FALSE(refusal.has_value());
    }
  }
}

}  // namespace
