/* A static i386 program for the exec tests: text, initialised data whose
   file part ends inside a page, and zero-filled data after it. */
int counter = 0x11223344;
char message[5000] = "fixture data";
int zeroed[3000];

void _start(void) {
  for (;;) {
    counter++;
    zeroed[counter % 3000] = message[counter % 5000];
  }
}
