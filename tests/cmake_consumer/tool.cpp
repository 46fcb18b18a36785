// A program as the main module: prints a line and returns 9.
#include <stdio.h>

int main()
{
    puts("the tool ran");
    return 9;
}
