// A stand-in PC/SC library that exports only some of the entry points, with
// and without the "A" suffix, for the loader's tests.
// (A DLL without explicit exports exports all its functions.)

extern "C" long SCardEstablishContext(unsigned long, const void*, const void*, long* context)
{
    *context = 1;
    return 0;
}

extern "C" long SCardListReaders(long, const char*, char*, unsigned long* size)
{
    *size = 0;
    return 0;
}

extern "C" long SCardConnectA(long, const char*, unsigned long, unsigned long, long*, unsigned long*)
{
    return 0;
}
