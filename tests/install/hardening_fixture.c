/* Built both ways by hardening_selftest.sh: an array on the stack for the stack protector, and a
   printf whose checking variant _FORTIFY_SOURCE selects. */
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  char name[64];
  strncpy(name, argc > 1 ? argv[1] : "none", sizeof name - 1);
  name[sizeof name - 1] = '\0';
  printf("%s %d\n", name, argc);
  return 0;
}
