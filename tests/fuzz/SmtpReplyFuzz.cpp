// SPDX-License-Identifier: MIT
// SMTP replies read by the command channel from a server that sends arbitrary bytes in read
// chunks of random sizes. The reply boundaries, codes and line counts must follow from the
// whole byte stream alone (a model below), whatever the chunking, and only the documented
// exceptions may come out.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "smtp/IdReplySMTP.h"
#include "smtp/IdTCPConnection.h"
#include "support/ScriptedIOHandler.h"

namespace {

class SmtpChannel : public TIdTCPConnection {
 public:
  explicit SmtpChannel(TComponent* owner) : TIdTCPConnection(owner) {}

 protected:
  const TIdReplyClass& GetReplyClass() override { return TIdReplySMTP::Class(); }
};

// One reply as the model reads it from the whole stream.
struct ModelReply {
  std::vector<std::u16string> lines;
};

// Lines as the channel sees them: split at LF, a CR before the LF dropped, bytes above 127
// read as "?" (ASCII), trimmed of blanks and control characters, empty ones skipped. A last
// line without LF is never delivered (the peer closed in the middle of it).
std::vector<std::u16string> ModelLines(const std::string& bytes) {
  std::vector<std::u16string> lines;
  size_t p = 0;
  for (size_t lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', p)) {
    std::u16string line;
    for (size_t i = p; i < lf; ++i) {
      const auto b = static_cast<uint8_t>(bytes[i]);
      line += b < 128 ? static_cast<char16_t>(b) : u'?';
    }
    size_t a = 0, z = line.size();
    while (a < z && line[a] <= 32) ++a;
    while (z > a && line[z - 1] <= 32) --z;
    if (z > a) lines.push_back(line.substr(a, z - a));
    p = lf + 1;
  }
  return lines;
}

// The code text of a reply: the first four characters of the first line, trimmed, "250-" cut
// to "250".
std::u16string ModelCode(const std::u16string& first) {
  std::u16string c = first.substr(0, 4);
  size_t a = 0, z = c.size();
  while (a < z && c[a] <= 32) ++a;
  while (z > a && c[z - 1] <= 32) --z;
  c = c.substr(a, z - a);
  if (c.size() == 4 && c[3] == u'-') c.resize(3);
  return c;
}

bool AllDigits(std::u16string_view s) {
  if (s.empty()) return false;
  for (char16_t c : s)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t maxChunk = in.ConsumeIntegralInRange<size_t>(1, 64);
  TIdReplyCodes allowed;
  const size_t nAllowed = in.ConsumeIntegralInRange<size_t>(0, 2);
  for (size_t i = 0; i < nAllowed; ++i)
    allowed.push_back(in.ConsumeIntegralInRange<int16_t>(200, 599));
  const std::string stream = in.ConsumeRemainingBytesAsString();
  FuzzedDataProvider chunker(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());

  // Replies of the model: lines collected until one ends the reply (fewer than 4 characters,
  // or a space as the 4th).
  std::vector<ModelReply> replies;
  {
    ModelReply r;
    for (auto& line : ModelLines(stream)) {
      const bool end = line.size() < 4 || line[3] == u' ';
      r.lines.push_back(std::move(line));
      if (end) {
        replies.push_back(std::move(r));
        r = {};
      }
    }
  }

  auto io = MakeComponent<TScriptedIOHandler>();
  io->SetReadTimeout(10000);
  io->Open();
  // The chunk sizes come from the stream's own bytes, so the same stream is read in many
  // different splits as the fuzzer mutates it.
  for (auto& c : Chunks(chunker, stream, maxChunk)) io->Data(std::move(c));
  io->Eof();
  auto channel = MakeComponent<SmtpChannel>();
  channel->SetIOHandler(io.get());
  auto& last = static_cast<TIdReplySMTP&>(channel->LastCmdResult());

  for (size_t k = 0;; ++k) {
    const std::u16string before = last.Code();
    std::optional<int16_t> got;
    bool refused = false, badCode = false, badClass = false;
    try {
      got = channel->GetResponse(allowed);
    } catch (const EIdConnClosedGracefully&) {
      // The stream ended: every complete reply has been read.
      FUZZ_CHECK(k == replies.size());
      FUZZ_CHECK(last.Code() == before);
      break;
    } catch (const EIdSMTPReplyInvalidClass&) {
      badClass = true;
    } catch (const EIdSMTPReplyError& e) {
      refused = true;
      FUZZ_CHECK(e.ErrorCode() == last.NumericCode());
    } catch (const EIdSMTPReply&) {
      FUZZ_CHECK(!"an enhanced-code parse failure escaped the reply parse");
    } catch (const EIdException& e) {
      // The only other documented failure: a code outside 100..999.
      FUZZ_CHECK(std::u16string_view(e.Message()).starts_with(u"リプライ コードが不正です: "));
      badCode = true;
    }
    FUZZ_CHECK(k < replies.size());
    const ModelReply& m = replies[k];
    const std::u16string code = ModelCode(m.lines.front());
    if (badCode) {
      // The parse failed: the reply is left empty.
      FUZZ_CHECK(last.Code().empty() && last.Text().Count() == 0);
      if (AllDigits(code))
        FUZZ_CHECK(std::stoi(std::string(code.begin(), code.end())) < 100 ||
                   std::stoi(std::string(code.begin(), code.end())) > 999);
      continue;
    }
    // Every line of the reply gives one text line.
    FUZZ_CHECK(last.Text().Count() == static_cast<int>(m.lines.size()));
    FUZZ_CHECK(last.Code() == code);
    if (AllDigits(code)) {
      const int value = std::stoi(std::string(code.begin(), code.end()));
      FUZZ_CHECK(value >= 100 && value <= 999);
      FUZZ_CHECK(last.NumericCode() == value);
    }
    const bool isAllowed = allowed.empty() || std::find(allowed.begin(), allowed.end(),
                                                        last.NumericCode()) != allowed.end();
    if (got) {
      FUZZ_CHECK(isAllowed);
      FUZZ_CHECK(*got == last.NumericCode());
    } else {
      FUZZ_CHECK(refused || badClass);
      FUZZ_CHECK(!isAllowed);
      if (badClass) {
        const uint32_t cls = last.EnhancedCode().StatusClass();
        FUZZ_CHECK(cls != 2 && cls != 4 && cls != 5);
      }
    }
  }
  return 0;
}
