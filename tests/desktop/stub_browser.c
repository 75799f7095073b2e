/* A stand-in web browser for the help tests: appends its command line to the file
 * named by the environment variable STUB_BROWSER_LOG, one line per start. */
#include <windows.h>

#include <stdio.h>

int main(void) {
  char path[1024];
  DWORD n = GetEnvironmentVariableA("STUB_BROWSER_LOG", path, sizeof path);
  FILE* f;
  if (n == 0 || n >= sizeof path) return 2;
  f = fopen(path, "ab");
  if (!f) return 3;
  fprintf(f, "%s\n", GetCommandLineA());
  fclose(f);
  return 0;
}
