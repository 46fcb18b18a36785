// A program as the main module: prints a line and its arguments, one a line, and
// returns 9.
#include <stdio.h>

int main(int argc, char **argv)
{
    puts("the tool ran");
    for (int i = 1; i < argc; i++)
        printf("arg: %s\n", argv[i]);
    return 9;
}
