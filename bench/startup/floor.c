/* The floor of the start-up benchmark: a program that prints the prompt's
   key-help line and ends, run in the same pseudo-terminal harness. */
#include <unistd.h>

int main(void) {
    static const char line[] = "enter: submit | ctrl+c: quit\n";
    return write(1, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
