// The UTF-8 that the game library is given on POSIX systems in place of its
// own, so that its directory search hands over every name as the bytes the
// directory holds.
//
// The library's search converts each name it matched from U_UTF8 to
// U_CURRENT (also U_UTF8) with its own decoder and encoder. Those accept
// what is not UTF-8: an overlong "\xC0\xAF" comes out as a slash and
// "\xC0\x80" as the end of the name, a stray byte as something else, and
// a lead byte of 0xFD to 0xFF decodes to a value of 2^30 or more, which the
// encoder loops on for ever. This decoder is strict: valid UTF-8 is taken
// as it is, and each byte of anything else (a stray continuation byte, an
// overlong, cut, surrogate or out-of-range sequence) stands alone for a
// value of U+DC80 to U+DCFF, which the encoder writes back as that same
// byte, as Python's "surrogateescape" does. Valid UTF-8 never holds those
// values, so every byte string comes back as it was, and no value that
// the decoder gives encodes to a slash or to NUL but those bytes
// themselves.
#ifndef TIDY_PATHS_LOSSLESS_UTF8_H_
#define TIDY_PATHS_LOSSLESS_UTF8_H_

// Replaces the handlers of the library's U_UTF8 with these
// (register_uformat) and selects it (set_uformat), before the library
// starts. Text in valid UTF-8 is read and written as before.
void use_lossless_utf8();

// The handlers, as register_uformat takes them.
//   lossless_utf8_getc("\xC3\xA9")  ->  0xE9
//   lossless_utf8_getc("\xC0\xAF")  ->  0xDCC0 (then 0xDCAF)
int lossless_utf8_getc(const char* s);
int lossless_utf8_getx(char** s);
int lossless_utf8_setc(char* s, int c);
int lossless_utf8_width(const char* s);
int lossless_utf8_cwidth(int c);
int lossless_utf8_isok(int c);

#endif  // TIDY_PATHS_LOSSLESS_UTF8_H_
