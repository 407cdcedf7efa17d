#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "quarvel/cmds/cmd_util.hpp"
#include "quarvel/cmds/operations.hpp"
#include "quarvel/loader/loader.hpp"
#include "quarvel/util/console.hpp"

namespace quarvel::cmds {
namespace fs = std::filesystem;

namespace {

// Follows a chain of symbolic links, dangling ones included, to the name they end at.
fs::path resolve_links(fs::path p) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) break;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

// The dump is written beside its target under a temporary name and moved into place
// only when complete, so a failed read never leaves a file that looks like a dump.
class PendingFile {
 public:
  explicit PendingFile(const std::string& target) : target_(target) {
    // The name may be a link: the dump replaces the file it points to and the link stays.
    const fs::path t = resolve_links(target);
    std::error_code ec;
    const fs::file_status st = fs::status(t, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) {
      // A pipe or a device cannot be replaced by renaming; it is written as it is.
      file_ = std::fopen(target.c_str(), "wb");
      if (!file_) throw std::system_error(errno, std::generic_category(), "Cannot write " + target);
      direct_ = true;
      return;
    }
    if (fs::is_regular_file(st)) keep_mode_ = static_cast<mode_t>(st.permissions() & fs::perms::mask);
    final_ = t.string();
    fs::path dir = t.has_parent_path() ? t.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + t.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create " + target);
    tmp_ = name.data();
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp_.c_str());
      throw std::system_error(err, std::generic_category(), "Cannot write " + target);
    }
  }
  ~PendingFile() {
    if (file_) std::fclose(file_);
    if (!committed_ && !direct_) ::unlink(tmp_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void write(const uint8_t* data, size_t n) {
    if (std::fwrite(data, 1, n, file_) != n)
      throw std::system_error(errno, std::generic_category(), "Cannot write " + target_);
  }
  void commit() {
    if (direct_) {
      const bool failed = std::fflush(file_) != 0 || std::ferror(file_);
      std::fclose(file_);
      file_ = nullptr;
      committed_ = true;
      if (failed) throw std::system_error(errno, std::generic_category(), "Cannot write " + target_);
      return;
    }
    // A new file from mkstemp is private: give the dump the mode of the file it replaces,
    // or the usual permissions for a new one.
    mode_t mode = 0;
    if (keep_mode_) {
      mode = *keep_mode_;
    } else {
      const mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
    ::fchmod(::fileno(file_), mode);
    const bool failed = std::fflush(file_) != 0 || std::ferror(file_);
    std::fclose(file_);
    file_ = nullptr;
    if (failed) throw std::system_error(errno, std::generic_category(), "Cannot write " + target_);
    if (std::rename(tmp_.c_str(), final_.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot create " + target_);
    committed_ = true;
  }

 private:
  std::string target_;
  std::string final_;  // the file the dump replaces, links followed
  std::string tmp_;
  std::FILE* file_ = nullptr;
  std::optional<mode_t> keep_mode_;
  bool direct_ = false;
  bool committed_ = false;
};

}  // namespace

void dump_mem(VYNLoader& loader, Options& args) {
  const uint32_t address = u32_arg(args, "address", "Address");
  const uint32_t size = u32_arg(args, "size", "Size");
  const std::string& filename = args.get<std::string>("filename");
  if (static_cast<uint64_t>(address) + size > 0x100000000ULL)
    throw FatalError(strf("Region 0x%08x + 0x%x reaches past the 32-bit address space.", address, size));

  PendingFile out(filename);
  const uint32_t words = size / 4;
  uint64_t written = 0;
  for (uint32_t i = 0; i < words; ++i) {
    const uint32_t w = loader.read_reg(address + i * 4);
    const uint8_t le[4] = {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
                           static_cast<uint8_t>(w >> 24)};
    out.write(le, 4);
    written += 4;
    if (written % 1024 == 0) {
      print_overwrite(strf("%llu bytes read... (%llu %%)", static_cast<unsigned long long>(written),
                           static_cast<unsigned long long>(written * 100 / size)));
    }
  }
  out.commit();
  print_overwrite(strf("Read %llu bytes", static_cast<unsigned long long>(written)), true);
  print("Done!");
}

}  // namespace quarvel::cmds
