// Where this build put the decoder program: the one used when none lies
// beside the program running (a test, or the window in the build tree).
// Alone in its file, since the path differs from one build tree to another.
extern const char* const kBuiltCr3DecoderPath;
const char* const kBuiltCr3DecoderPath = ZANDRITH_CR3_DECODER_PATH;
