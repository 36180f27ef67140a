// A file that appears at its path only once it is complete: written unnamed
// (O_TMPFILE) in the path's directory, or under a hidden temporary name
// where the file system has no unnamed files, and put in place by a rename
// that replaces what was there. Dropped without being put in place, it
// leaves nothing behind.
#pragma once

#include <expected>
#include <string>

namespace velmora::tool {

class FinishedFile {
 public:
  // Opens the unnamed file beside `path`; the error is "PATH: REASON".
  static std::expected<FinishedFile, std::string> create(const std::string& path);

  FinishedFile(FinishedFile&& other) noexcept;
  FinishedFile& operator=(FinishedFile&&) = delete;
  FinishedFile(const FinishedFile&) = delete;
  ~FinishedFile();

  // The descriptor to write the content through (read and write).
  int fd() const { return fd_; }

  // Gives the file its path; the error is "PATH: REASON", and the file
  // stays unnamed (and goes with this object).
  std::expected<void, std::string> put_in_place();

 private:
  FinishedFile(int fd, std::string path, std::string temporary)
      : fd_(fd), path_(std::move(path)), temporary_(std::move(temporary)) {}

  int fd_ = -1;
  std::string path_;
  std::string temporary_;  // the hidden name while it is written, or empty
  bool placed_ = false;
};

}  // namespace velmora::tool
