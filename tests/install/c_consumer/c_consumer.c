/* A C program that loads the installed service by name and asks for its module number. */
#include <dlfcn.h>
#include <stdio.h>

#include <wemservice/WemService.h>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libWemService.so.1";
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "c_consumer: %s\n", dlerror());
    return 1;
  }
  /* ISO C has no cast from an object pointer to a function pointer; POSIX guarantees the copy. */
  XSCInformationFn information = NULL;
  void* symbol = dlsym(handle, "XSCInformation");
  if (symbol == NULL) {
    fprintf(stderr, "c_consumer: XSCInformation missing\n");
    return 1;
  }
  *(void**)&information = symbol;

  WemInformation info = {0, 0};
  const int nullResult = information(NULL);
  const int result = information(&info);
  printf("XSCInformation: %d, module %d; null record: %d\n", result, (int)info.module, nullResult);
  dlclose(handle);
  return result == WEM_RET_OK && info.module == WEM_MODULE && nullResult == WEM_RET_NULL_ARGUMENT ? 0 : 1;
}
