// The tiny application as a console program of its own, for packing with --main NAME.exe:
// it reports as the tiny application's module does.
extern "C" int run_code(int argc, wchar_t **argv);

int wmain(int argc, wchar_t **argv)
{
    return run_code(argc, argv);
}
