#include "remote/encode/frame_encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <span>

#include "base/os/system.h"

namespace remote {
namespace {

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

bool inside(const Rect& r, int w, int h) {
  return r.minX >= 0 && r.minY >= 0 && r.minX < r.maxX && r.minY < r.maxY && r.maxX <= w &&
         r.maxY <= h;
}

}  // namespace

// One worker's compressor and output buffer, used only by that worker's thread.
struct FrameEncoder::Worker {
  std::unique_ptr<void, TjDestroy> handle{tjInitCompress()};
  // Sized for the largest tile seen so far, so tjCompress2 never allocates (TJFLAG_NOREALLOC).
  std::unique_ptr<unsigned char, TjBufferFree> buf;
  unsigned long cap = 0;

  // The JPEG bytes of rectangle `r`, valid until the next call; empty when it cannot be
  // compressed.
  std::span<const uint8_t> compress(const Job& job, const Rect& r) {
    if (!handle || !job.pic || job.w > INT_MAX / 4 || !inside(r, job.w, job.h)) return {};
    const int tw = r.maxX - r.minX, th = r.maxY - r.minY;
    const unsigned long need = tjBufSize(tw, th, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1) || need > INT_MAX) return {};
    if (cap < need) {
      buf.reset(tjAlloc(int(need)));
      cap = buf ? need : 0;
      if (!buf) return {};
    }
    const int pitch = job.w * 4;
    const unsigned char* src = job.pic + size_t(r.minY) * size_t(pitch) + size_t(r.minX) * 4;
    unsigned char* out = buf.get();
    unsigned long size = cap;
    // The frame's BGRX rows go in as they are, with the frame's pitch: TurboJPEG reads red,
    // green and blue from their byte positions and ignores the fourth byte.
    if (tjCompress2(handle.get(), src, tw, pitch, th, TJPF_BGRX, &out, &size, TJSAMP_420,
                    job.quality, TJFLAG_NOREALLOC) != 0)
      return {};
    return {out, size};
  }
};

int FrameEncoder::defaultWorkers() {
  return std::max(1, base::os::usableProcessors() - 1);
}

FrameEncoder::FrameEncoder() : FrameEncoder(Options{}) {}

FrameEncoder::FrameEncoder(Options opts) : opts_(std::move(opts)) {
  const int n = opts_.workers > 0 ? opts_.workers : defaultWorkers();
  for (int i = 0; i < n; i++) {
    states_.push_back(std::make_unique<Worker>());
    workers_.emplace_back([this, w = states_.back().get()](std::stop_token st) { run(*w, st); });
  }
}

FrameEncoder::~FrameEncoder() {
  workers_.clear();
}

void FrameEncoder::run(Worker& worker, std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!work_.wait(lk, st, [&] { return next_ < count_; })) return;
    const size_t i = next_++;
    const Job job = job_;
    lk.unlock();
    auto jpeg = worker.compress(job, (*job.rects)[i]);
    slots_[i].assign(jpeg.begin(), jpeg.end());
    if (opts_.tileDone) opts_.tileDone(i);
    lk.lock();
    if (--remaining_ == 0) done_.notify_all();
  }
}

Message FrameEncoder::encode(uint32_t number, const uint8_t* pic, int w, int h,
                             const std::vector<Rect>& rects, int quality) {
  std::lock_guard call(callMu_);
  const size_t n = rects.size();
  if (n > 0) {
    std::unique_lock lk(mu_);
    if (slots_.size() < n) slots_.resize(n);
    job_ = Job{pic, w, h, &rects, quality};
    next_ = 0;
    count_ = n;
    remaining_ = n;
    work_.notify_all();
    done_.wait(lk, [&] { return remaining_ == 0; });
    count_ = 0;
    next_ = 0;
  }

  size_t total = kFrameHeaderSize;
  for (size_t i = 0; i < n; i++) total += kTileRecordSize + slots_[i].size();
  Message msg;
  msg.reserve(total);
  uint8_t head[kFrameHeaderSize];
  writeFrameHeader(head, number, w, h, n);
  msg.insert(msg.end(), head, head + kFrameHeaderSize);
  for (size_t i = 0; i < n; i++) {
    const Rect& r = rects[i];
    const auto& jpeg = slots_[i];
    uint8_t rec[kTileRecordSize];
    writeTileRecord(rec, r.minX, r.minY, r.maxX - r.minX, r.maxY - r.minY, uint32_t(jpeg.size()));
    msg.insert(msg.end(), rec, rec + kTileRecordSize);
    msg.insert(msg.end(), jpeg.begin(), jpeg.end());
  }
  return msg;
}

Message encodeFrame(uint32_t number, const uint8_t* pic, int w, int h,
                    const std::vector<Rect>& rects, int quality) {
  // One pool for the process: the desk loop encodes every frame of the session through it,
  // and its compressors and buffers outlive the capturers that come and go.
  static FrameEncoder shared;
  return shared.encode(number, pic, w, h, rects, quality);
}

}  // namespace remote
