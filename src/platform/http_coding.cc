#include "platform/http_coding.h"

#include <brotli/decode.h>
#include <strings.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/format.h"
#include "platform/http_messages.h"

namespace vandril::http {

// Each stage decodes what it is given and hands its output, a buffer at a time,
// to the next one, so no stage ever holds more than one buffer of its output.
// What a stage hands on is counted against its bound, and the deadline is
// checked before each buffer goes on, so a stage that swallows what it is given
// (a gzip header whose comment never ends, say) is fed only a bounded amount,
// and no call outlives the deadline by more than one buffer's work.
class CodingStage {
 public:
  virtual ~CodingStage() = default;
  /// Decodes `bytes`; the first error of this stage or of the ones after it.
  virtual Error Put(std::string_view bytes) = 0;
  /// The input has ended; then the next stage ends.
  virtual Error End() = 0;

 protected:
  CodingStage(CodingStage* next, BodyDecoder* owner)
      : next_(next), owner_(owner), limit_(owner->max_body_ + kFramingAllowance) {}
  Error Emit(const void* data, size_t n) {
    if (n == 0) {
      return {};
    }
    if (n > limit_ - emitted_) {
      return Error::New(Sprintf(msg::kDecodedTooLarge, owner_->max_body_));
    }
    emitted_ += n;
    if (Error err = owner_->CheckDeadline()) {
      return err;
    }
    return next_->Put(std::string_view(static_cast<const char*>(data), n));
  }
  // Passes the end on; a stage that never had a byte has nothing of its own to
  // check, so a body without bytes stays empty whatever its codings claim.
  Error EndNext() { return next_->End(); }
  size_t max_body() const { return owner_->max_body_; }

 private:
  CodingStage* next_;
  BodyDecoder* owner_;
  const size_t limit_;
  size_t emitted_ = 0;
};

namespace {

constexpr size_t kChunk = 64 * 1024;

enum class Coding { kGzip, kDeflate, kBrotli, kZstd, kOther };

Coding CodingOf(std::string_view name) {
  if (EqualFold(name, "gzip")) {
    return Coding::kGzip;
  }
  if (EqualFold(name, "deflate")) {
    return Coding::kDeflate;
  }
  if (EqualFold(name, "br")) {
    return Coding::kBrotli;
  }
  if (EqualFold(name, "zstd")) {
    return Coding::kZstd;
  }
  return Coding::kOther;
}

// The comma-separated tokens of a field value, trimmed, empty ones dropped;
// parameters such as ";q=0.8" are cut off.
std::vector<std::string_view> Tokens(std::string_view value) {
  std::vector<std::string_view> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    token = token.substr(0, token.find(';'));
    token = TrimSpace(token);
    if (!token.empty()) {
      out.push_back(token);
    }
  }
  return out;
}

Error CodingError(const char* name, const char* why) {
  return Error::New(Sprintf(msg::kCodingError, name, why));
}

Error Truncated(const char* name) { return Error::New(Sprintf(msg::kTruncated, name)); }

Error Trailing(const char* name) { return Error::New(Sprintf(msg::kTrailingData, name)); }

// The end of the chain: keeps the body, up to the body's bound.
class Kept : public CodingStage {
 public:
  Kept(BodyDecoder* owner, std::string* body, bool decoded)
      : CodingStage(nullptr, owner), body_(body), decoded_(decoded) {}
  Error Put(std::string_view bytes) override {
    if (bytes.size() > max_body() - body_->size()) {
      return Error::New(decoded_ ? Sprintf(msg::kDecodedTooLarge, max_body())
                                 : Sprintf(msg::kBodyTooLarge, max_body()));
    }
    body_->append(bytes);
    return {};
  }
  Error End() override { return {}; }

 private:
  std::string* body_;
  bool decoded_;
};

// gzip may hold several members one after the other (RFC 1952 section 2.2), so
// what follows a member must be another; deflate is one zlib stream, and a byte
// after its end fails the body.
class Inflater : public CodingStage {
 public:
  Inflater(CodingStage* next, BodyDecoder* owner, bool gzip)
      : CodingStage(next, owner), gzip_(gzip), name_(gzip ? "gzip" : "deflate"), buf_(kChunk) {
    ready_ = inflateInit2(&zs_, gzip ? 16 + MAX_WBITS : MAX_WBITS) == Z_OK;
  }
  ~Inflater() override {
    if (ready_) {
      inflateEnd(&zs_);
    }
  }

  Error Put(std::string_view bytes) override {
    if (!ready_) {
      return CodingError(name_, msg::kNoZlib);
    }
    if (bytes.empty()) {
      return {};
    }
    if (done_) {
      return Trailing(name_);
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(std::min<size_t>(bytes.size(), UINT_MAX));
    const size_t rest = bytes.size() - zs_.avail_in;
    while (zs_.avail_in > 0 || zs_.avail_out == 0) {
      if (member_ended_) {
        inflateReset(&zs_);
        member_ended_ = false;
      }
      zs_.next_out = buf_.data();
      zs_.avail_out = static_cast<uInt>(buf_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (Error err = Emit(buf_.data(), buf_.size() - zs_.avail_out)) {
        return err;
      }
      if (rc == Z_STREAM_END) {
        if (!gzip_) {
          done_ = true;
          return zs_.avail_in > 0 || rest > 0 ? Trailing(name_) : Error();
        }
        member_ended_ = true;
        zs_.avail_out = 1;  // all output of the member is out
        continue;
      }
      if (rc == Z_BUF_ERROR) {
        break;  // nothing more to do until more input comes
      }
      if (rc != Z_OK) {
        return CodingError(name_, zs_.msg != nullptr ? zs_.msg : zError(rc));
      }
    }
    return rest > 0 ? Put(bytes.substr(bytes.size() - rest)) : Error();
  }

  Error End() override {
    if (started() && !member_ended_ && !done_) {
      return Truncated(name_);
    }
    return EndNext();
  }

 private:
  bool started() const { return zs_.total_in > 0 || member_ended_ || done_; }

  const bool gzip_;
  const char* name_;
  std::vector<unsigned char> buf_;
  z_stream zs_{};
  bool ready_ = false;
  bool member_ended_ = false;
  bool done_ = false;
};

// brotli sizes its ring buffer by what a meta-block says it will produce, up to
// a 16 MiB window, before it hands on a byte, so the bound on what a stage hands
// on does not bound what it holds. Its memory comes from a budget instead: four
// times the stage's bound, room for the ring buffer of any answer within it
// (an honest 1 MiB answer takes about 1.1 MiB) and its doubling.
class BrotliBudget {
 public:
  explicit BrotliBudget(size_t bytes) : left_(bytes) {}
  static void* Alloc(void* self, size_t size) {
    auto* b = static_cast<BrotliBudget*>(self);
    if (size > b->left_) {  // the budget is far below SIZE_MAX - kHeader
      b->refused_ = true;
      return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) {
      return nullptr;
    }
    std::memcpy(block, &size, sizeof size);
    b->left_ -= size;
    return block + kHeader;
  }
  static void Free(void* self, void* address) {
    if (address == nullptr) {
      return;
    }
    auto* block = static_cast<unsigned char*>(address) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    static_cast<BrotliBudget*>(self)->left_ += size;
    std::free(block);
  }
  bool refused() const { return refused_; }

 private:
  // Each block starts with its size, in front of what brotli gets, which stays
  // aligned as malloc's own blocks are.
  static constexpr size_t kHeader = alignof(std::max_align_t);
  size_t left_;
  bool refused_ = false;
};

class Unbrotli : public CodingStage {
 public:
  Unbrotli(CodingStage* next, BodyDecoder* owner)
      : CodingStage(next, owner),
        budget_(4 * (max_body() + kFramingAllowance)),
        st_(BrotliDecoderCreateInstance(&BrotliBudget::Alloc, &BrotliBudget::Free, &budget_)),
        buf_(kChunk) {}
  ~Unbrotli() override {
    if (st_ != nullptr) {
      BrotliDecoderDestroyInstance(st_);
    }
  }

  Error Put(std::string_view bytes) override {
    if (st_ == nullptr) {
      return CodingError("br", msg::kNoBrotli);
    }
    if (bytes.empty()) {
      return {};
    }
    if (done_) {
      return Trailing("br");
    }
    started_ = true;
    size_t avail_in = bytes.size();
    auto next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    for (;;) {
      size_t avail_out = buf_.size();
      uint8_t* next_out = buf_.data();
      const BrotliDecoderResult rc =
          BrotliDecoderDecompressStream(st_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (Error err = Emit(buf_.data(), buf_.size() - avail_out)) {
        return err;
      }
      switch (rc) {
        case BROTLI_DECODER_RESULT_SUCCESS:
          done_ = true;
          return avail_in > 0 ? Trailing("br") : Error();
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
          return {};
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
          break;
        case BROTLI_DECODER_RESULT_ERROR:
          return CodingError("br", budget_.refused() ? msg::kBrotliTooMuchMemory
                                                     : BrotliDecoderErrorString(
                                                           BrotliDecoderGetErrorCode(st_)));
      }
    }
  }

  Error End() override { return started_ && !done_ ? Truncated("br") : EndNext(); }

 private:
  BrotliBudget budget_;  // before st_, which it outlives
  BrotliDecoderState* st_;
  std::vector<uint8_t> buf_;
  bool started_ = false;
  bool done_ = false;
};

// A zstd body may hold several frames (RFC 8878 section 3.1), skippable ones
// among them; the last must end before the input does, and anything after a
// frame must be a frame.
class Unzstd : public CodingStage {
 public:
  Unzstd(CodingStage* next, BodyDecoder* owner)
      : CodingStage(next, owner), ds_(ZSTD_createDStream()), buf_(kChunk) {
    if (ds_ != nullptr &&
        ZSTD_isError(ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, kMaxZstdWindowLog))) {
      ZSTD_freeDStream(ds_);
      ds_ = nullptr;
    }
  }
  ~Unzstd() override { ZSTD_freeDStream(ds_); }

  Error Put(std::string_view bytes) override {
    if (ds_ == nullptr) {
      return CodingError("zstd", msg::kNoZstd);
    }
    if (bytes.empty()) {
      return {};
    }
    started_ = true;
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer output{buf_.data(), buf_.size(), 0};
      const size_t rc = ZSTD_decompressStream(ds_, &output, &input);
      if (ZSTD_isError(rc)) {
        return CodingError("zstd", ZSTD_getErrorName(rc));
      }
      if (Error err = Emit(buf_.data(), output.pos)) {
        return err;
      }
      frame_open_ = rc != 0;
      // A full buffer may hide more output; but once a frame has ended and all
      // input is taken, another call would only begin reading the next frame.
      if (input.pos == input.size && (output.pos < output.size || rc == 0)) {
        return {};
      }
    }
  }

  Error End() override { return started_ && frame_open_ ? Truncated("zstd") : EndNext(); }

 private:
  ZSTD_DStream* ds_;
  std::vector<char> buf_;
  bool started_ = false;
  bool frame_open_ = false;
};

// `coding` is one of the known ones.
std::unique_ptr<CodingStage> StageFor(Coding coding, CodingStage* next, BodyDecoder* owner) {
  switch (coding) {
    case Coding::kGzip:
    case Coding::kDeflate:
      return std::make_unique<Inflater>(next, owner, coding == Coding::kGzip);
    case Coding::kBrotli:
      return std::make_unique<Unbrotli>(next, owner);
    case Coding::kZstd:
      return std::make_unique<Unzstd>(next, owner);
    case Coding::kOther:
      break;
  }
  return nullptr;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::unique_ptr<BodyDecoder>> BodyDecoder::ForAnswer(
    std::string_view content_encoding, std::string_view offered, size_t max_body,
    std::chrono::steady_clock::time_point deadline) {
  const std::vector<std::string_view> accepted = Tokens(offered);
  std::vector<Coding> removed;  // the last applied first
  std::vector<std::string_view> applied = Tokens(content_encoding);
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    if (EqualFold(*it, "identity")) {
      continue;
    }
    const Coding coding = CodingOf(*it);
    const bool was_offered = std::any_of(accepted.begin(), accepted.end(),
                                         [&](std::string_view a) { return EqualFold(a, *it); });
    if (coding == Coding::kOther || !was_offered) {
      break;  // an unknown coding stays, and so does every one applied before it
    }
    if (removed.size() == kMaxCodings) {
      return Error::New(Sprintf(msg::kTooManyCodings, kMaxCodings));
    }
    removed.push_back(coding);
  }
  auto decoder = std::unique_ptr<BodyDecoder>(new BodyDecoder(max_body, deadline));
  BodyDecoder* owner = decoder.get();
  // Built from the kept end backwards, since each stage names the one after it.
  decoder->chain_.resize(removed.size() + 1);
  decoder->chain_.back() = std::make_unique<Kept>(owner, &decoder->body_, !removed.empty());
  for (size_t i = removed.size(); i-- > 0;) {
    decoder->chain_[i] = StageFor(removed[i], decoder->chain_[i + 1].get(), owner);
  }
  return decoder;
}

BodyDecoder::BodyDecoder(size_t max_body, std::chrono::steady_clock::time_point deadline)
    : max_body_(max_body), deadline_(deadline) {}

BodyDecoder::~BodyDecoder() = default;

Error BodyDecoder::CheckDeadline() {
  if (std::chrono::steady_clock::now() < deadline_) {
    return {};
  }
  timed_out_ = true;
  return Error::New(msg::kDecodeTimedOut);
}

Error BodyDecoder::Write(std::string_view piece) {
  if (Error err = CheckDeadline()) {
    return err;
  }
  return chain_.front()->Put(piece);
}

Error BodyDecoder::Finish() { return chain_.front()->End(); }

}  // namespace vandril::http
