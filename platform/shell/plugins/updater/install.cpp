/*
 * Turns a downloaded update package into an installer file on disk. package_kind reads the first
 * bytes to tell a ZIP archive from a bare NSIS or MSI installer. prepare_installer then either
 * renames a bare installer into the target directory or hands the archive to extract_zip.
 * extract_zip vets every entry name and rejects symbolic links before it copies any entry out with
 * extract_entry. TempDirectory::create makes the owner-only directory these files go in, and the
 * destructor deletes it recursively unless keep() has cleared the path. Errors come back as
 * display text in std::expected.
 */
#include "platform/shell/plugins/updater/install.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace shell::updater {

namespace {

namespace fs = std::filesystem;

// The length test comes first because std::equal would otherwise read past the end of a span
// shorter than the prefix.
bool starts_with_bytes(std::span<const std::uint8_t> bytes,
                       std::initializer_list<std::uint8_t> prefix) {
  if (bytes.size() < prefix.size())
    return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

struct ZipArchive {
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive)
      zip_discard(archive);
  }
};

struct ZipEntry {
  zip_file_t* file = nullptr;
  ~ZipEntry() {
    if (file)
      zip_fclose(file);
  }
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixSymlink = 0120000;

bool is_symlink(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0)
    return false;
  // For entries written on Unix, the file mode sits in the upper 16 bits of the external
  // attributes, hence the shift. Entries from other systems, and entries whose attributes cannot
  // be read, do not count as links.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixSymlink;
}

std::string random_part() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // sizeof counts the terminating NUL, so subtracting one keeps the index among the 36 letters and
  // digits. randombytes_uniform needs sodium_init, which TempDirectory::create calls first.
  for (int i = 0; i < 10; ++i)
    out.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
  return out;
}

// Copies one archive entry into a new file, chunk by chunk.
std::expected<void, std::string> extract_entry(zip_t* archive, zip_uint64_t index,
                                               const std::string& name, const fs::path& target) {
  ZipEntry entry;
  entry.file = zip_fopen_index(archive, index, 0);
  if (!entry.file)
    return std::unexpected(fmt::format("could not extract {}: {}", name, zip_strerror(archive)));
  // "x": never replaces or follows something already there.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(target.c_str(), "wbx"));
  if (!out)
    return std::unexpected(
        fmt::format("could not create {}: {}", target.string(), std::strerror(errno)));
  std::array<char, 64 * 1024> chunk;
  while (true) {
    // zip_fread returns the count read, 0 at the end of the entry, and a negative value on error;
    // the three cases are handled in that order.
    const zip_int64_t got = zip_fread(entry.file, chunk.data(), chunk.size());
    if (got < 0)
      return std::unexpected(
          fmt::format("could not extract {}: {}", name, zip_file_strerror(entry.file)));
    if (got == 0)
      break;
    if (std::fwrite(chunk.data(), 1, static_cast<std::size_t>(got), out.get()) !=
        static_cast<std::size_t>(got))
      return std::unexpected(
          fmt::format("could not write {}: {}", target.string(), std::strerror(errno)));
  }
  // release() takes the FILE away from the deleter so it is not closed twice, and fclose's result
  // reports a failed final flush.
  if (std::fclose(out.release()) != 0)
    return std::unexpected(
        fmt::format("could not write {}: {}", target.string(), std::strerror(errno)));
  return {};
}

}  // namespace

// The four prefixes listed first all map to zip, and the last of them is eight bytes long. A span
// too short for a prefix just fails that test, so an empty span reaches the error.
std::expected<PackageKind, std::string> package_kind(std::span<const std::uint8_t> bytes) {
  if (starts_with_bytes(bytes, {0x50, 0x4B, 0x03, 0x04}) ||
      starts_with_bytes(bytes, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with_bytes(bytes, {0x50, 0x4B, 0x07, 0x08}) ||
      starts_with_bytes(bytes, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}))
    return PackageKind::zip;
  if (starts_with_bytes(bytes, {0x4D, 0x5A}))
    return PackageKind::nsis;
  if (starts_with_bytes(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}))
    return PackageKind::msi;
  return std::unexpected(
      std::string("the update package is invalid: neither a ZIP archive nor an installer"));
}

std::expected<PackageKind, std::string> package_kind(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<std::uint8_t, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  // A file shorter than eight bytes sets eof along with fail and is still classified. A file that
  // cannot be opened sets fail without eof, and an I/O error sets bad; both are reported as
  // unreadable.
  if (in.bad() || (!in && !in.eof()))
    return std::unexpected(fmt::format("could not read {}", file.string()));
  // gcount() limits the span to the bytes actually read, so the zero-filled tail of `head` never
  // takes part in a match.
  return package_kind(std::span(head.data(), static_cast<std::size_t>(in.gcount())));
}

// NUL bytes are refused too, and segments are compared whole: "app/../x" fails at its second
// segment, while "..app/x", "./a" and "a//b" pass.
bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  // A trailing slash leaves an empty view, which ends the loop, so a directory entry like "lib/"
  // is accepted.
  while (!name.empty()) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..")
      return false;
    if (slash == std::string_view::npos)
      break;
    name.remove_prefix(slash + 1);
  }
  return true;
}

std::expected<std::vector<std::string>, std::string> extract_zip(const fs::path& archive_file,
                                                                 const fs::path& dir) {
  int code = 0;
  ZipArchive archive;
  archive.archive = zip_open(archive_file.c_str(), ZIP_RDONLY, &code);
  if (!archive.archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(fmt::format("the update archive cannot be read: {}", text));
  }

  const zip_int64_t count = zip_get_num_entries(archive.archive, 0);
  // Every name is checked before anything is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.archive, static_cast<zip_uint64_t>(i), 0);
    if (!name || !is_safe_entry_name(name))
      return std::unexpected(
          fmt::format("the update archive has an entry that leaves its directory: {}",
                      name ? name : "(unnamed)"));
    if (is_symlink(archive.archive, static_cast<zip_uint64_t>(i)))
      return std::unexpected(fmt::format("the update archive has a symbolic link: {}", name));
  }

  std::vector<std::string> files;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The first pass refused null and empty names, so name.back() below is valid.
    const std::string name = zip_get_name(archive.archive, index, 0);
    const fs::path target = dir / name;
    std::error_code fs_error;
    // For a file only the parent chain is made, so archives without directory entries still
    // extract. Directories that already exist are not an error.
    fs::create_directories(name.back() == '/' ? target : target.parent_path(), fs_error);
    if (fs_error)
      return std::unexpected(fmt::format("could not extract {}: {}", name, fs_error.message()));
    if (name.back() == '/')
      continue;
    // extract_entry creates files exclusively, so an archive that names one file twice fails on
    // the second copy rather than overwriting the first.
    if (auto extracted = extract_entry(archive.archive, index, name, target); !extracted)
      return std::unexpected(extracted.error());
    // No execute bit is set here; prepare_installer adds it to the installer it picks.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, fs_error);
    files.push_back(name);
  }
  return files;
}

std::expected<TempDirectory, std::string> TempDirectory::create(std::string_view product,
                                                                std::string_view version) {
  if (sodium_init() < 0)
    return std::unexpected(std::string("the random source could not start"));
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error)
    return std::unexpected(fmt::format("no temporary directory: {}", error.message()));
  // Only a name collision moves on to the next of the 16 attempts; any other failure ends the loop
  // at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path dir = base / fmt::format("{}-{}-updater-{}", product, version, random_part());
#ifdef _WIN32
    // create_directory returns false without setting `error` when the path already exists, which
    // is the collision case.
    if (fs::create_directory(dir, error))
      return TempDirectory(dir);
    if (error)
      return std::unexpected(fmt::format("could not create {}: {}", dir.string(), error.message()));
#else
    // mkdir fails with EEXIST instead of reusing a path that is already there. The umask can only
    // clear bits from 0700.
    if (::mkdir(dir.c_str(), 0700) == 0)
      return TempDirectory(dir);
    if (errno != EEXIST)
      return std::unexpected(
          fmt::format("could not create {}: {}", dir.string(), std::strerror(errno)));
#endif
  }
  return std::unexpected(std::string("could not create a temporary directory for the update"));
}

TempDirectory::TempDirectory(TempDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

TempDirectory& TempDirectory::operator=(TempDirectory&& other) noexcept {
  if (this != &other) {
    // The previous path moves into `old`, so that directory is deleted when `old` is destroyed,
    // after `this` has taken `other`'s path. The self-check stops an object from deleting its own
    // directory.
    TempDirectory old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDirectory::~TempDirectory() {
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

// Matching is exact and case-sensitive: "basicUi" maps to basic_ui, while "basicui" falls through
// to the error.
std::expected<os::InstallMode, std::string> parse_install_mode(std::string_view text) {
  if (text == "passive")
    return os::InstallMode::passive;
  if (text == "quiet")
    return os::InstallMode::quiet;
  if (text == "basicUi")
    return os::InstallMode::basic_ui;
  return std::unexpected(fmt::format("unknown Windows install mode `{}`", text));
}

std::expected<Installer, std::string> prepare_installer(const fs::path& package,
                                                        const fs::path& dir,
                                                        std::string_view product,
                                                        std::string_view version) {
  auto kind = package_kind(package);
  if (!kind)
    return std::unexpected(kind.error());
  std::error_code error;
  // For example, product "app", version "1.2.0" and an MSI package give
  // dir/app-1.2.0-installer.msi.
  if (*kind != PackageKind::zip) {
    const bool nsis = *kind == PackageKind::nsis;
    Installer installer{
        nsis ? os::InstallerKind::nsis : os::InstallerKind::msi,
        dir / fmt::format("{}-{}-installer{}", product, version, nsis ? ".exe" : ".msi")};
    fs::rename(package, installer.file, error);
    if (error)
      return std::unexpected(
          fmt::format("could not rename {}: {}", package.string(), error.message()));
    fs::permissions(installer.file, fs::perms::owner_all, fs::perm_options::replace, error);
    return installer;
  }

  auto files = extract_zip(package, dir);
  if (!files)
    return std::unexpected(files.error());
  fs::remove(package, error);
  // The first .exe or .msi in archive order wins, in any subdirectory, and matching is
  // case-sensitive. For example, "bin/setup.exe" listed before "setup.msi" gives an NSIS installer
  // at dir/bin/setup.exe.
  for (const auto& name : *files) {
    const bool exe = name.ends_with(".exe");
    if (exe || name.ends_with(".msi")) {
      Installer installer{exe ? os::InstallerKind::nsis : os::InstallerKind::msi, dir / name};
      fs::permissions(installer.file, fs::perms::owner_all, fs::perm_options::replace, error);
      return installer;
    }
  }
  return std::unexpected(std::string("the update archive holds no installer (.exe or .msi)"));
}

}  // namespace shell::updater
