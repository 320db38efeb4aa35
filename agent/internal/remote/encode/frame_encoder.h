// Encoding of the changed rectangles of a BGRX frame (see differ.h) into the frame message
// (kind 2).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/encode/differ.h"
#include "remote/protocol/protocol.h"

namespace remote {

// Compresses the rectangles of frames into frame messages on a persistent pool of worker
// threads, each with its own TurboJPEG compressor and output buffer. Tiles are compressed
// straight from the frame's BGRX rows as 4:2:0 JPEG files; records follow the rectangle list
// whatever order the workers finish in. encode() may be called from any thread; calls are
// served one at a time.
class FrameEncoder {
 public:
  struct Options {
    // Number of worker threads; 0 means defaultWorkers().
    int workers = 0;
    // Called on the worker right after tile `index` is compressed and before the frame counts
    // it done (lets tests control the order in which tiles finish).
    std::function<void(size_t index)> tileDone = nullptr;
  };

  FrameEncoder();
  explicit FrameEncoder(Options opts);
  ~FrameEncoder();
  FrameEncoder(const FrameEncoder&) = delete;
  FrameEncoder& operator=(const FrameEncoder&) = delete;

  // The complete kind-2 message for frame `number`. `pic` is the BGRX frame of w x h pixels and
  // must stay unchanged until the call returns. A rectangle that is empty or not inside the
  // frame, or whose compression fails, keeps its record with a JPEG length of 0.
  Message encode(uint32_t number, const uint8_t* pic, int w, int h, const std::vector<Rect>& rects,
                 int quality);

  int workers() const { return int(workers_.size()); }

  // Usable processors of this process (its CPU affinity) minus one, at least 1: one processor
  // stays free for capture, input and the relay connection.
  static int defaultWorkers();

 private:
  struct Worker;
  struct Job {
    const uint8_t* pic = nullptr;
    int w = 0, h = 0;
    const std::vector<Rect>* rects = nullptr;
    int quality = 0;
  };

  void run(Worker& worker, std::stop_token st);

  Options opts_;
  std::mutex callMu_;  // one frame at a time
  std::mutex mu_;      // guards everything below up to workers_
  std::condition_variable_any work_;
  std::condition_variable done_;
  Job job_;
  size_t next_ = 0;       // next tile index to hand out
  size_t count_ = 0;      // tiles of the current job
  size_t remaining_ = 0;  // tiles not finished yet
  // One compressed picture per tile of the current frame; reused between frames so that only
  // the message itself is allocated per call. Slot i is written only by the worker that took
  // tile i.
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<std::unique_ptr<Worker>> states_;
  std::vector<std::jthread> workers_;  // last: stopped and joined before the rest goes
};

// The complete kind-2 message for frame `number` (see FrameEncoder::encode), compressed on the
// process's shared encoder, which is created on first use with defaultWorkers() workers.
Message encodeFrame(uint32_t number, const uint8_t* pic, int w, int h,
                    const std::vector<Rect>& rects, int quality);

}  // namespace remote
