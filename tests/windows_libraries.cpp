// windows_libraries FORMAT < STREAM > DATA: decodes STREAM (gzip, zstd, xz,
// lzip, bzip2 or lz4) with the library the Windows build links for it,
// through its streaming interface, and writes what it decodes. Exit status
// 0 when the stream decoded to its end, 1 when the library refused it, 2
// for a wrong call. It checks the libraries .ci/windows-deps.sh cross-builds.
#define LZMA_API_STATIC
#include <bzlib.h>
#include <fcntl.h>
#include <io.h>
#include <isa-l/igzip_lib.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Shared by the decoders below: each pass overwrites it from the start, so its bytes must go
// through emit before the next library call.
unsigned char out_buffer[64 * 1024];

// A size of 0 counts as success, since fwrite then returns 0; passes that produce nothing need no
// special case.
bool emit(std::size_t size) {
  return std::fwrite(out_buffer, 1, size, stdout) == size;
}

bool gunzip(std::vector<unsigned char>& in) {
  inflate_state state;
  isal_inflate_init(&state);
  state.crc_flag = ISAL_GZIP;
  state.next_in = in.data();
  state.avail_in = static_cast<std::uint32_t>(in.size());
  // The buffer is offered afresh on each pass, so output of any length fits. If a call leaves
  // avail_out at 31072, made is 65536 - 31072 = 34464.
  while (state.block_state != ISAL_BLOCK_FINISH) {
    state.next_out = out_buffer;
    state.avail_out = sizeof out_buffer;
    if (isal_inflate(&state) != ISAL_DECOMP_OK) return false;
    std::size_t made = sizeof out_buffer - state.avail_out;
    // With the input used up and nothing produced, another call could not advance. This turns a
    // truncated stream into a failure instead of an endless loop.
    if (made == 0 && state.avail_in == 0 &&
        state.block_state != ISAL_BLOCK_FINISH)
      return false;
    if (!emit(made)) return false;
  }
  return true;
}

bool unzstd(std::vector<unsigned char>& in) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  // Starts nonzero so that empty input still enters the loop and is refused there.
  std::size_t hint = 1;
  bool good = stream != nullptr;
  // A hint of 0 means a frame is complete and flushed. Input left after it keeps the loop going,
  // so concatenated frames are decoded too.
  while (good && (input.pos < input.size || hint != 0)) {
    ZSTD_outBuffer output{out_buffer, sizeof out_buffer, 0};
    hint = ZSTD_decompressStream(stream, &output, &input);
    good = !ZSTD_isError(hint) && emit(output.pos) &&
           (output.pos > 0 || input.pos < input.size || hint == 0);
  }
  ZSTD_freeDStream(stream);
  return good;
}

bool unxz(std::vector<unsigned char>& in, bool lzip) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // UINT64_MAX lifts the memory limit. If setup fails, ret is not LZMA_OK and the loop is skipped.
  lzma_ret ret = lzip ? lzma_lzip_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED)
                      : lzma_stream_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED);
  stream.next_in = in.data();
  stream.avail_in = in.size();
  while (ret == LZMA_OK) {
    stream.next_out = out_buffer;
    stream.avail_out = sizeof out_buffer;
    // LZMA_FINISH fits because all the input is already supplied, and with LZMA_CONCATENATED the
    // decoder needs it to report LZMA_STREAM_END. Truncated input ends in an error code.
    ret = lzma_code(&stream, LZMA_FINISH);
    // Overrides even LZMA_STREAM_END, so a failed last write is not reported as success.
    if (!emit(sizeof out_buffer - stream.avail_out)) ret = LZMA_PROG_ERROR;
  }
  lzma_end(&stream);
  return ret == LZMA_STREAM_END;
}

bool bunzip2(std::vector<unsigned char>& in) {
  bz_stream stream;
  // Zeroed allocator pointers make bzlib use its default malloc and free.
  std::memset(&stream, 0, sizeof stream);
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return false;
  stream.next_in = reinterpret_cast<char*>(in.data());
  stream.avail_in = static_cast<unsigned>(in.size());
  int ret = BZ_OK;
  while (ret == BZ_OK) {
    stream.next_out = reinterpret_cast<char*>(out_buffer);
    stream.avail_out = sizeof out_buffer;
    ret = BZ2_bzDecompress(&stream);
    // bzlib returns BZ_OK when it merely runs out of input, so truncation has to be detected here.
    if (ret == BZ_OK && stream.avail_out == sizeof out_buffer &&
        stream.avail_in == 0)
      ret = BZ_UNEXPECTED_EOF;
    if (!emit(sizeof out_buffer - stream.avail_out)) ret = BZ_IO_ERROR;
  }
  BZ2_bzDecompressEnd(&stream);
  return ret == BZ_STREAM_END;
}

bool unlz4(std::vector<unsigned char>& in) {
  LZ4F_dctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)))
    return false;
  std::size_t at = 0;
  std::size_t hint = 1;
  bool good = true;
  while (good && hint != 0) {
    // Both sizes go in as capacities and come back as the bytes written and consumed.
    std::size_t made = sizeof out_buffer;
    std::size_t taken = in.size() - at;
    hint = LZ4F_decompress(context, out_buffer, &made, in.data() + at, &taken,
                           nullptr);
    at += taken;
    // A pass that neither writes nor consumes before the frame ends means truncated input.
    good = !LZ4F_isError(hint) && emit(made) &&
           (made > 0 || taken > 0 || hint == 0);
  }
  LZ4F_freeDecompressionContext(context);
  return good;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Must precede the first read: text mode would alter line endings and treat byte 0x1A as end of
  // input.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<unsigned char> in;
  unsigned char chunk[64 * 1024];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;)
    in.insert(in.end(), chunk, chunk + got);
  const char* format = argv[1];
  bool good;
  if (std::strcmp(format, "gzip") == 0) good = gunzip(in);
  else if (std::strcmp(format, "zstd") == 0) good = unzstd(in);
  else if (std::strcmp(format, "xz") == 0) good = unxz(in, false);
  else if (std::strcmp(format, "lzip") == 0) good = unxz(in, true);
  else if (std::strcmp(format, "bzip2") == 0) good = bunzip2(in);
  else if (std::strcmp(format, "lz4") == 0) good = unlz4(in);
  else return 2;
  // Buffered output may fail only when flushed, so success waits for fflush.
  return good && std::fflush(stdout) == 0 ? 0 : 1;
}
