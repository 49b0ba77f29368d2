// Stands in for an installer: writes its path and arguments, one per line, to the file
// named by NEVATRO_RECORD_ARGS_FILE (through a rename, so a reader never sees
// half of it).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* target = std::getenv("NEVATRO_RECORD_ARGS_FILE");
  if (!target)
    return 2;
  const std::string partial = std::string(target) + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (!out)
    return 3;
  for (int i = 0; i < argc; ++i)
    std::fprintf(out, "%s\n", argv[i]);
  std::fclose(out);
  return std::rename(partial.c_str(), target) == 0 ? 0 : 4;
}
