#include "platform/shell/plugins/updater/install.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace shell::updater {

namespace {

namespace fs = std::filesystem;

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
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixTypeMask) == kUnixSymlink;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

std::string random_part() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 10; ++i)
    out.push_back(kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)]);
  return out;
}

// Removes a temporary directory unless released.
struct DirectoryGuard {
  fs::path dir;
  ~DirectoryGuard() {
    if (!dir.empty()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
};

std::expected<void, std::string> write_file(const fs::path& path,
                                            std::span<const std::uint8_t> bytes, bool executable) {
  // "x": never replaces or follows something already there.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(path.c_str(), "wbx"));
  if (!out)
    return std::unexpected(
        fmt::format("could not create {}: {}", path.string(), std::strerror(errno)));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) != bytes.size())
    return std::unexpected(fmt::format("could not write {}", path.string()));
  if (std::fclose(out.release()) != 0)
    return std::unexpected(fmt::format("could not write {}", path.string()));
  std::error_code error;
  fs::permissions(
      path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
      fs::perm_options::replace, error);
  return {};
}

}  // namespace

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

bool is_safe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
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

std::expected<std::vector<std::string>, std::string> extract_zip(
    std::span<const std::uint8_t> bytes, const fs::path& dir) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(fmt::format("the update archive cannot be read: {}", text));
  }
  ZipArchive archive;
  archive.archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive.archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(fmt::format("the update archive cannot be read: {}", text));
  }
  zip_error_fini(&error);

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
  std::vector<std::uint8_t> buffer;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const std::string name = zip_get_name(archive.archive, index, 0);
    std::error_code fs_error;
    if (name.back() == '/') {
      fs::create_directories(dir / name, fs_error);
      if (fs_error)
        return std::unexpected(fmt::format("could not extract {}: {}", name, fs_error.message()));
      continue;
    }
    const fs::path target = dir / name;
    fs::create_directories(target.parent_path(), fs_error);
    if (fs_error)
      return std::unexpected(fmt::format("could not extract {}: {}", name, fs_error.message()));
    ZipEntry entry;
    entry.file = zip_fopen_index(archive.archive, index, 0);
    if (!entry.file)
      return std::unexpected(
          fmt::format("could not extract {}: {}", name, zip_strerror(archive.archive)));
    buffer.clear();
    char chunk[64 * 1024];
    while (true) {
      const zip_int64_t got = zip_fread(entry.file, chunk, sizeof chunk);
      if (got < 0)
        return std::unexpected(
            fmt::format("could not extract {}: {}", name, zip_file_strerror(entry.file)));
      if (got == 0)
        break;
      buffer.insert(buffer.end(), chunk, chunk + got);
    }
    if (auto written = write_file(target, buffer, false); !written)
      return std::unexpected(written.error());
    files.push_back(name);
  }
  return files;
}

std::expected<fs::path, std::string> make_private_temp_dir(std::string_view product,
                                                           std::string_view version) {
  if (sodium_init() < 0)
    return std::unexpected(std::string("the random source could not start"));
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  if (error)
    return std::unexpected(fmt::format("no temporary directory: {}", error.message()));
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path dir = base / fmt::format("{}-{}-updater-{}", product, version, random_part());
#ifdef _WIN32
    if (fs::create_directory(dir, error))
      return dir;
    if (error)
      return std::unexpected(fmt::format("could not create {}: {}", dir.string(), error.message()));
#else
    if (::mkdir(dir.c_str(), 0700) == 0)
      return dir;
    if (errno != EEXIST)
      return std::unexpected(
          fmt::format("could not create {}: {}", dir.string(), std::strerror(errno)));
#endif
  }
  return std::unexpected(std::string("could not create a temporary directory for the update"));
}

std::string escape_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::expected<InstallMode, std::string> parse_install_mode(std::string_view text) {
  if (text == "passive")
    return InstallMode::passive;
  if (text == "quiet")
    return InstallMode::quiet;
  if (text == "basicUi")
    return InstallMode::basic_ui;
  return std::unexpected(fmt::format("unknown Windows install mode `{}`", text));
}

Launch nsis_launch(const fs::path& installer, InstallMode mode,
                   std::span<const std::string> forwarded) {
  Launch launch{installer, {}};
  if (mode == InstallMode::passive)
    launch.parameters.push_back("/P");
  if (mode == InstallMode::quiet)
    launch.parameters.push_back("/S");
  for (const char* fixed : {"/UPDATE", "/R", "/ARGS"})
    launch.parameters.push_back(fixed);
  for (const auto& argument : forwarded)
    launch.parameters.push_back(escape_argument(argument));
  return launch;
}

Launch msi_launch(const fs::path& package, InstallMode mode, std::span<const std::string> forwarded,
                  std::optional<std::string> system_root) {
  Launch launch{
      system_root ? fs::path(*system_root + "\\System32\\msiexec.exe") : fs::path("msiexec.exe"),
      {}};
  launch.parameters = {"/i", escape_argument(package.string())};
  launch.parameters.push_back(mode == InstallMode::passive ? "/passive"
                              : mode == InstallMode::quiet ? "/quiet"
                                                           : "/qb");
  launch.parameters.push_back("/promptrestart");
  launch.parameters.push_back("AUTOLAUNCHAPP=True");
  // An MSI property value doubles the quotes inside it.
  std::string joined;
  for (const auto& argument : forwarded) {
    if (!joined.empty())
      joined.push_back(' ');
    for (char c : escape_argument(argument)) {
      joined.push_back(c);
      if (c == '"')
        joined.push_back('"');
    }
  }
  launch.parameters.push_back(fmt::format("LAUNCHAPPARGS=\"{}\"", joined));
  return launch;
}

std::expected<PreparedInstaller, std::string> prepare_installer(
    std::span<const std::uint8_t> package, std::string_view product, std::string_view version,
    InstallMode mode, std::span<const std::string> forwarded) {
  auto kind = package_kind(package);
  if (!kind)
    return std::unexpected(kind.error());
  auto dir = make_private_temp_dir(product, version);
  if (!dir)
    return std::unexpected(dir.error());
  DirectoryGuard guard{*dir};

  fs::path installer;
  PackageKind installer_kind = *kind;
  if (*kind == PackageKind::zip) {
    auto files = extract_zip(package, *dir);
    if (!files)
      return std::unexpected(files.error());
    for (const auto& name : *files) {
      if (ends_with(name, ".exe") || ends_with(name, ".msi")) {
        installer = *dir / name;
        installer_kind = ends_with(name, ".exe") ? PackageKind::nsis : PackageKind::msi;
        break;
      }
    }
    if (installer.empty())
      return std::unexpected(std::string("the update archive holds no installer (.exe or .msi)"));
    std::error_code ignored;
    fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace, ignored);
  } else {
    installer = *dir / fmt::format("{}-{}-installer{}", product, version,
                                   *kind == PackageKind::nsis ? ".exe" : ".msi");
    if (auto written = write_file(installer, package, true); !written)
      return std::unexpected(written.error());
  }

  guard.dir.clear();  // the installer runs from there
  if (installer_kind == PackageKind::nsis)
    return PreparedInstaller{nsis_launch(installer, mode, forwarded), *dir};
  std::optional<std::string> system_root;
  if (const char* value = std::getenv("SYSTEMROOT"))
    system_root = value;
  return PreparedInstaller{msi_launch(installer, mode, forwarded, std::move(system_root)), *dir};
}

}  // namespace shell::updater
