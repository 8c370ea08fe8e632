// A file written whole or not at all. The text goes to a temporary file beside the final path
// (a name no other process picks), which is renamed over the final path only once all of it
// was written: a reader, another run writing the same path, or a run stopped half-way never
// leaves a torn file there. A path that exists and is not a regular file (a terminal, a pipe,
// /dev/null) is written in place: it has no contents to keep.
#pragma once
#include <fstream>
#include <stdexcept>
#include <string>

namespace sim {

// The file could not be written: the message names it and says why.
struct OutputFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // `what` names the file in errors: `trace file "out.json"`. Throws OutputFileError.
  OutputFile(std::string path, std::string what);
  // Removes the temporary file when Commit() was not reached (an error on the way).
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return out_; }
  // Flushes what was written and puts it at the final path. Throws OutputFileError (the final
  // path then stays as it was).
  void Commit();

 private:
  void Discard();

  std::string path_;
  std::string what_;
  std::string temporary_;  // empty when written in place or once committed
  std::ofstream out_;
};

// Makes SIGTERM, SIGINT and SIGHUP remove the temporaries of output files not yet committed
// before the process ends of the signal as it would have. Called once by a program's main.
void RemoveOutputTemporariesOnSignal();

}  // namespace sim
