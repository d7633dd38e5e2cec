/*
 * Draws progress on standard error as a single line that is rewritten in place and wiped at the
 * end. ProgressBar builds its line from a step progressor's events, TransferDisplay from the
 * callbacks of a transfer and of an extraction, through which it also passes on an interrupt. Each
 * display guards its state with a mutex that is already held when DrawLocked runs, and Finish must
 * be called without it.
 */
#include "tools/kestpack/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/text.h"
#include "tools/kestpack/Interrupt.h"
#include "tools/kestpack/Output.h"

namespace kestpack {
namespace {

// The terminal's width, for a line that must not wrap.
size_t Columns() {
  struct winsize size {};
  // Descriptor 2 is standard error, where the line is drawn. A width below 20, including 0, is not
  // believed and 80 is used.
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return 80;
}

// The line fitted to the terminal: a line that wrapped could no longer be redrawn in place.
// Cut at a character boundary of the UTF-8 text.
std::string Fitted(std::string line) {
  // One column stays free, so the cursor does not reach the edge and wrap: 80 columns give 79
  // characters.
  size_t limit = Columns() - 1;
  size_t characters = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter counts once and the cut falls before a first byte.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++characters > limit) {
      line.resize(i);
      break;
    }
  }
  return line;
}

}  // namespace

bool ShowsProgress(bool quiet) { return !quiet && ::isatty(2) == 1; }

ProgressBar::ProgressBar(bool enabled) : enabled_(enabled) {}

void ProgressBar::OnEvent(const host::ProgressEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (e.kind) {
    case host::ProgressEvent::Kind::Message: message_ = Printable(e.text); break;
    case host::ProgressEvent::Kind::MinRange: min_ = e.value; break;
    case host::ProgressEvent::Kind::MaxRange: max_ = e.value; break;
    case host::ProgressEvent::Kind::Position:
    case host::ProgressEvent::Kind::Step: position_ = e.value; break;
    default: return;
  }
  // Until a real range is known the share stays as it is, which also avoids a division by zero.
  // With a range of 0 to 50, position 12 gives 24.
  if (max_ > min_) {
    long long share = (static_cast<long long>(position_) - min_) * 100 / (static_cast<long long>(max_) - min_);
    // The share never goes back: if a new range starts at 0 after 60 percent was shown, 60 stays.
    shown_ = std::max(shown_, static_cast<int>(std::clamp(share, 0LL, 100LL)));
  }
  DrawLocked();
}

void ProgressBar::DrawLocked() {
  if (!enabled_ || message_.empty()) return;
  constexpr int kWidth = 24;
  int filled = shown_ * kWidth / 100;
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", shown_);
  std::string line = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " + percent + " " + message_;
  line = Fitted(line);
  if (line == lastLine_) return;
  lastLine_ = line;
  // The carriage return goes back to the line's start, and the escape sequence erases what a
  // longer earlier line left on the right.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
  // Forgotten so that the same text is drawn again if it comes after the wipe.
  lastLine_.clear();
}

std::string ByteText(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  // The loop runs at least once for 1024 bytes or more, so unit is a valid index afterwards. 1536
  // becomes "1.5 KiB", 20480 "20 KiB"; beyond TiB the number just grows.
  int unit = -1;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, kUnits[unit]);
  return text;
}

win::HRESULT TransferDisplay::OnStart() { return win::S_OK; }

win::HRESULT TransferDisplay::OnFinish(win::VARIANT_BOOL) {
  Finish();
  return win::S_OK;
}

win::HRESULT TransferDisplay::OnProgress(win::LONGLONG doneBytes, win::LONGLONG, win::LONGLONG bytesPerSecond,
                                         win::VARIANT_BOOL* keepGoing) {
  if (keepGoing) *keepGoing = Interrupted() ? win::VARIANT_FALSE : win::VARIANT_TRUE;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string line = label_ + ": " + ByteText(doneBytes);
  if (bytesPerSecond > 0) line += " (" + ByteText(bytesPerSecond) + "/s)";
  DrawLocked(line);
  return win::S_OK;
}

void* TransferDisplay::QueryOther(win::REFIID iid) {
  // The cast is needed because a second base class can lie at another address, and the void* must
  // point to that base.
  return iid == kest::IID_IUnpackProgress ? static_cast<kest::IUnpackProgress*>(this) : nullptr;
}

win::HRESULT TransferDisplay::OnExtractStart(win::LONGLONG totalBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  extractTotal_ = totalBytes;
  // Below any percentage, so that 0% is drawn as well.
  extractShown_ = -1;
  return win::S_OK;
}

win::HRESULT TransferDisplay::OnExtractProgress(win::LONGLONG doneBytes, win::VARIANT_BOOL* keepGoing) {
  // Answered on every report, even when nothing is redrawn, so an interrupt does not wait for the
  // next percent.
  if (keepGoing) *keepGoing = Interrupted() ? win::VARIANT_FALSE : win::VARIANT_TRUE;
  std::lock_guard<std::mutex> lock(mutex_);
  // Redrawn when the percentage moves on: the library reports far more often than that.
  const int percent =
      extractTotal_ > 0 ? static_cast<int>(std::clamp<win::LONGLONG>(doneBytes * 100 / extractTotal_, 0, 100)) : 0;
  if (percent <= extractShown_) return win::S_OK;
  extractShown_ = percent;
  DrawLocked(std::string("extracting: ") + std::to_string(percent) + "% (" + ByteText(doneBytes) + " of " + ByteText(extractTotal_) + ")");
  return win::S_OK;
}

win::HRESULT TransferDisplay::OnExtractFinish(win::VARIANT_BOOL) { return win::S_OK; }

void TransferDisplay::DrawLocked(const std::string& line) {
  if (!enabled_) return;
  std::fprintf(stderr, "\r%s\033[K", Fitted(line).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void TransferDisplay::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace kestpack
