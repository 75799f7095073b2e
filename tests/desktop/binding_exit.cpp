// Loads binding_holder.dll, starts its binding on the fake module and then either frees
// the DLL ("free") or ends the process with the DLL still loaded ("exit").
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) return 10;
  HMODULE holder = LoadLibraryExA(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!holder) return 11;
  using Start = int (*)(const char*);
  auto start = reinterpret_cast<Start>(reinterpret_cast<void*>(GetProcAddress(holder, "HolderStart")));
  if (!start || start(argv[2]) != 0) return 12;
  if (std::strcmp(argv[3], "free") == 0) {
    FreeLibrary(holder);
    return 0;
  }
  ExitProcess(0);
}
