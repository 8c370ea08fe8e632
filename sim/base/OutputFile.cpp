#include "sim/base/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace sim {
namespace {

// The temporaries a signal handler removes: fixed storage, written before the slot is marked
// in use, so that the handler reads only complete names and calls nothing but unlink.
constexpr int kTemporarySlots = 16;
struct TemporarySlot {
  std::atomic<bool> used{false};
  char name[PATH_MAX];
};
TemporarySlot temporary_slots[kTemporarySlots];

// More files open at once than slots: the others are removed on errors, not on signals.
void Remember(const std::string& name) {
  if (name.size() >= PATH_MAX) return;
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.used.load()) continue;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.used.store(true);
    return;
  }
}

void Forget(const std::string& name) {
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.used.load() && name == slot.name) slot.used.store(false);
  }
}

extern "C" void RemoveTemporariesAndDie(int signal_number) {
  for (TemporarySlot& slot : temporary_slots) {
    if (slot.used.load()) unlink(slot.name);
  }
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

std::string Reason(int error) { return error != 0 ? ": " + std::string(std::strerror(error)) : ""; }

// Where the bytes end up: a symbolic link keeps pointing at the file it named.
std::string FinalPath(const std::string& path) {
  struct stat link;
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

// A new file beside `path`, named after it, this process and a counter; its name.
std::string CreateTemporary(const std::string& path, mode_t mode, int* error) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path final_path(path);
  const std::filesystem::path dir = final_path.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = (dir / ("." + final_path.filename().string() + ".tmp-" +
                                     std::to_string(getpid()) + "-" + std::to_string(counter++)))
                                 .string();
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      close(fd);
      return name;
    }
    // Only a name already taken (left by an earlier process of this id) is worth another try.
    if (errno != EEXIST) break;
  }
  *error = errno;
  return "";
}

}  // namespace

OutputFile::OutputFile(std::string path, std::string what)
    : path_(FinalPath(path)), what_(std::move(what)) {
  struct stat existing;
  const bool exists = stat(path_.c_str(), &existing) == 0;
  errno = 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    out_.open(path_, std::ios::binary | std::ios::trunc);
  } else {
    int error = 0;
    // A stop that comes between the temporary's creation and its being remembered would leave
    // it behind: the stopping signals wait until both are done.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal_number);
    sigprocmask(SIG_BLOCK, &stops, &before);
    // A file written again keeps its permissions; a new one gets the usual 0666 less umask.
    temporary_ = CreateTemporary(path_, 0666, &error);
    if (!temporary_.empty()) Remember(temporary_);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (temporary_.empty()) throw OutputFileError("cannot write " + what_ + Reason(error));
    if (exists) (void)chmod(temporary_.c_str(), existing.st_mode & 07777);
    out_.open(temporary_, std::ios::binary | std::ios::trunc);
  }
  if (!out_) {
    const int error = errno;
    Discard();
    throw OutputFileError("cannot write " + what_ + Reason(error));
  }
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (temporary_.empty()) return;
  out_.close();
  std::remove(temporary_.c_str());
  Forget(temporary_);
  temporary_.clear();
}

void OutputFile::Commit() {
  errno = 0;
  out_.flush();
  if (out_) out_.close();
  if (!out_) {
    const int error = errno;
    Discard();
    throw OutputFileError("cannot write " + what_ + Reason(error));
  }
  if (temporary_.empty()) return;
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    Discard();
    throw OutputFileError("cannot write " + what_ + Reason(error));
  }
  Forget(temporary_);
  temporary_.clear();
}

void RemoveOutputTemporariesOnSignal() {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    (void)sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace sim
