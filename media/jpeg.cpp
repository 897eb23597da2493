// libjpeg wrappers. The fatal-error callback jumps back (longjmp) into
// RunDecode or RunEncode, the only functions that call into libjpeg. Both
// take a plain plan struct and hold no object with a destructor, so the
// jump skips nothing; everything that owns memory lives in their callers,
// which always release the libjpeg objects afterwards.
#include "media/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "core/log.h"

namespace media {
namespace {

// Where libjpeg's error callback jumps to. The error manager comes first so
// that libjpeg's pointer to it is also a pointer to the trap.
struct ErrorTrap {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void JumpOnError(j_common_ptr info) {
  auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
  char message[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, message);
  core::Log(core::Facility::Artwork, core::LogLevel::Debug, "jpeg: %s", message);
  std::longjmp(trap->jump, 1);
}

// Warnings about damaged data are not worth a line on standard error.
void IgnoreMessage(j_common_ptr) {}

void InstallTrap(ErrorTrap& trap) {
  jpeg_std_error(&trap.manager);
  trap.manager.error_exit = JumpOnError;
  trap.manager.output_message = IgnoreMessage;
}

// Decoders that hand out more rows per read than this are refused.
constexpr int kMaxRowsPerRead = 16;

enum class DecodeStatus { Ok, Failed, Refused };

// Everything RunDecode needs, as plain data.
struct DecodePlan {
  jpeg_decompress_struct* info;
  ErrorTrap* trap;
  FILE* file;                 // the source, or
  const std::uint8_t* bytes;  // bytes in memory when file is null
  std::size_t size;
  unsigned denominator;
  int rotation;  // JpegRotation as its flag value
  // Called once the output size is known: the pixel block for a picture of
  // width x height, or null to refuse. Must not call into libjpeg.
  std::uint32_t* (*allocate)(void* owner, int width, int height);
  void* owner;
};

// Stores one decoded row (source row y of a W x H picture) at its turned
// position.
void StoreRow(std::uint32_t* pixels, const JSAMPLE* row, int components, unsigned y, unsigned W, unsigned H,
              int rotation) {
  for (unsigned x = 0; x < W; ++x) {
    const JSAMPLE* p = row + static_cast<std::size_t>(x) * static_cast<unsigned>(components);
    std::uint32_t value = components == 3 ? Image::Pack(p[0], p[1], p[2]) : Image::Pack(p[0], p[0], p[0]);
    std::size_t at;
    switch (rotation) {
      case 1:  // a quarter turn clockwise: the destination is H wide
        at = static_cast<std::size_t>(x) * H + (H - 1 - y);
        break;
      case 2: at = static_cast<std::size_t>(H - 1 - y) * W + (W - 1 - x); break;
      case 4:  // three quarters clockwise: the destination is H wide
        at = static_cast<std::size_t>(W - 1 - x) * H + y;
        break;
      default: at = static_cast<std::size_t>(y) * W + x; break;
    }
    pixels[at] = value;
  }
}

// Runs the whole decode. libjpeg jumps back here on a fatal error; no C++
// object lives in this frame.
DecodeStatus RunDecode(DecodePlan* plan) {
  jpeg_decompress_struct* info = plan->info;
  if (setjmp(plan->trap->jump) != 0) return DecodeStatus::Failed;

  jpeg_create_decompress(info);
  if (plan->file != nullptr)
    jpeg_stdio_src(info, plan->file);
  else
    jpeg_mem_src(info, plan->bytes, static_cast<unsigned long>(plan->size));
  jpeg_read_header(info, TRUE);
  info->scale_num = 1;
  info->scale_denom = plan->denominator;
  info->do_fancy_upsampling = FALSE;
  info->do_block_smoothing = FALSE;
  jpeg_start_decompress(info);

  int components = info->output_components;
  if (components != 1 && components != 3) return DecodeStatus::Refused;
  if (info->rec_outbuf_height < 1 || info->rec_outbuf_height > kMaxRowsPerRead) return DecodeStatus::Refused;
  unsigned W = info->output_width, H = info->output_height;
  if (W == 0 || H == 0 || static_cast<std::uint64_t>(W) * H > kMaxDecodedPixels) return DecodeStatus::Refused;
  bool turned = plan->rotation == 1 || plan->rotation == 4;
  std::uint32_t* pixels =
      plan->allocate(plan->owner, static_cast<int>(turned ? H : W), static_cast<int>(turned ? W : H));
  if (pixels == nullptr) return DecodeStatus::Refused;

  int rowsPerRead = info->rec_outbuf_height;
  JSAMPARRAY rows =
      (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE,
                                 W * static_cast<unsigned>(components), static_cast<JDIMENSION>(rowsPerRead));
  while (info->output_scanline < H) {
    JDIMENSION first = info->output_scanline;
    JDIMENSION got = jpeg_read_scanlines(info, rows, static_cast<JDIMENSION>(rowsPerRead));
    if (got == 0) return DecodeStatus::Failed;  // a complete source never suspends
    for (JDIMENSION r = 0; r < got; ++r) StoreRow(pixels, rows[r], components, first + r, W, H, plan->rotation);
  }
  jpeg_finish_decompress(info);
  return DecodeStatus::Ok;
}

std::uint32_t* AllocateImage(void* owner, int width, int height) {
  auto* image = static_cast<Image*>(owner);
  try {
    image->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), Image::Pack(0, 0, 0));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  image->width = width;
  image->height = height;
  return image->pixels.data();
}

bool ValidDenominator(int denominator) noexcept {
  return denominator == 1 || denominator == 2 || denominator == 4 || denominator == 8;
}

std::optional<Image> Decode(FILE* file, std::span<const std::uint8_t> bytes, int denominator, JpegRotation rotation) {
  if (!ValidDenominator(denominator)) return std::nullopt;
  jpeg_decompress_struct info{};
  ErrorTrap trap{};
  InstallTrap(trap);
  info.err = &trap.manager;
  Image image;
  DecodePlan plan{&info,
                  &trap,
                  file,
                  bytes.data(),
                  bytes.size(),
                  static_cast<unsigned>(denominator),
                  static_cast<int>(rotation),
                  AllocateImage,
                  &image};
  DecodeStatus status = RunDecode(&plan);
  jpeg_destroy_decompress(&info);  // harmless when creation itself failed
  if (status != DecodeStatus::Ok) return std::nullopt;
  return image;
}

struct FileCloser {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};

// --- Encoding into memory --------------------------------------------------

// A malloc'd block the destination grows with realloc (so that growing can
// fail without throwing inside libjpeg). Freed by its owner.
struct GrowingBlock {
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
  GrowingBlock() = default;
  GrowingBlock(const GrowingBlock&) = delete;
  GrowingBlock& operator=(const GrowingBlock&) = delete;
  ~GrowingBlock() { std::free(data); }
};

struct MemoryDestination {
  jpeg_destination_mgr manager;  // first: libjpeg's pointer is also ours
  GrowingBlock* block;
};

void InitDestination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<MemoryDestination*>(info->dest);
  dest->manager.next_output_byte = dest->block->data;
  dest->manager.free_in_buffer = dest->block->capacity;
}

// The block is full: double it.
boolean GrowDestination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<MemoryDestination*>(info->dest);
  GrowingBlock* block = dest->block;
  std::size_t bigger = block->capacity * 2;
  auto* grown = static_cast<unsigned char*>(std::realloc(block->data, bigger));
  if (grown == nullptr) {
    info->err->msg_code = JERR_OUT_OF_MEMORY;
    (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  }
  block->data = grown;
  dest->manager.next_output_byte = grown + block->capacity;
  dest->manager.free_in_buffer = bigger - block->capacity;
  block->capacity = bigger;
  return TRUE;
}

void TermDestination(j_compress_ptr info) {
  auto* dest = reinterpret_cast<MemoryDestination*>(info->dest);
  dest->block->used = dest->block->capacity - dest->manager.free_in_buffer;
}

// The quality whose scaling of the standard tables is 8 percent.
constexpr int kJpegQuality = 96;

struct EncodePlan {
  jpeg_compress_struct* info;
  ErrorTrap* trap;
  MemoryDestination* destination;
  const std::uint32_t* pixels;
  unsigned width;
  unsigned height;
  JSAMPLE* row;  // width * 3 bytes
};

// Runs the whole encode. libjpeg jumps back here on a fatal error; no C++
// object lives in this frame.
bool RunEncode(EncodePlan* plan) {
  jpeg_compress_struct* info = plan->info;
  if (setjmp(plan->trap->jump) != 0) return false;

  jpeg_create_compress(info);
  info->dest = &plan->destination->manager;
  info->image_width = plan->width;
  info->image_height = plan->height;
  info->input_components = 3;
  info->in_color_space = JCS_RGB;
  jpeg_set_defaults(info);
  jpeg_set_quality(info, kJpegQuality, TRUE);
  jpeg_start_compress(info, TRUE);
  JSAMPROW rows[1] = {plan->row};
  for (unsigned y = 0; y < plan->height; ++y) {
    const std::uint32_t* source = plan->pixels + static_cast<std::size_t>(y) * plan->width;
    for (unsigned x = 0; x < plan->width; ++x) {
      std::uint32_t p = source[x];
      plan->row[3 * x] = static_cast<JSAMPLE>(p >> 24);
      plan->row[3 * x + 1] = static_cast<JSAMPLE>(p >> 16);
      plan->row[3 * x + 2] = static_cast<JSAMPLE>(p >> 8);
    }
    jpeg_write_scanlines(info, rows, 1);
  }
  jpeg_finish_compress(info);
  return true;
}

}  // namespace

JpegRotation RotationForDegrees(int degrees) noexcept {
  switch (degrees) {
    case 90: return JpegRotation::Quarter;
    case 180: return JpegRotation::Half;
    case 270: return JpegRotation::ThreeQuarters;
    default: return JpegRotation::None;
  }
}

std::optional<Image> LoadJpegScaled(const std::string& path, int denominator, JpegRotation rotation) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  return Decode(file.get(), {}, denominator, rotation);
}

std::optional<Image> LoadJpegScaled(std::span<const std::uint8_t> bytes, int denominator, JpegRotation rotation) {
  if (bytes.empty()) return std::nullopt;
  return Decode(nullptr, bytes, denominator, rotation);
}

std::optional<Image> ScaleImage(const Image& source, int width, int height) {
  if (width <= 0 || height <= 0 || source.width <= 0 || source.height <= 0) return std::nullopt;
  if (source.pixels.size() != static_cast<std::size_t>(source.width) * static_cast<std::size_t>(source.height))
    return std::nullopt;
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxDecodedPixels) return std::nullopt;
  Image out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const std::int64_t sw = source.width, sh = source.height;

  if (sw < width || sh < height) {
    for (int y = 0; y < height; ++y) {
      int sy = static_cast<int>(y * sh / height);
      for (int x = 0; x < width; ++x)
        out.pixels[static_cast<std::size_t>(y) * width + x] = source.At(static_cast<int>(x * sw / width), sy);
    }
    return out;
  }

  const std::int64_t d = sw / width;  // the same box size both ways
  const std::int64_t area = d * d;
  for (int y = 0; y < height; ++y) {
    std::int64_t top = y * sh / height;
    for (int x = 0; x < width; ++x) {
      std::int64_t left = x * sw / width;
      std::int64_t r = 0, g = 0, b = 0;
      for (std::int64_t yy = top; yy < top + d && yy < sh; ++yy) {
        for (std::int64_t xx = left; xx < left + d && xx < sw; ++xx) {
          std::uint32_t p = source.At(static_cast<int>(xx), static_cast<int>(yy));
          r += p >> 24;
          g += (p >> 16) & 0xFF;
          b += (p >> 8) & 0xFF;
        }
      }
      // Outside pixels are black, so they only add to the count.
      auto channel = [area](std::int64_t sum) {
        std::int64_t mean = sum / area;
        return static_cast<unsigned>(mean < 0 ? 0 : mean > 255 ? 255 : mean);
      };
      out.pixels[static_cast<std::size_t>(y) * width + x] = Image::Pack(channel(r), channel(g), channel(b));
    }
  }
  return out;
}

std::vector<std::uint8_t> EncodeJpeg(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    return {};
  GrowingBlock block;
  // The first block holds the raw picture, which a JPEG of it never passes
  // in practice; it doubles when it does.
  block.capacity = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3;
  if (block.capacity < 4096) block.capacity = 4096;
  block.data = static_cast<unsigned char*>(std::malloc(block.capacity));
  if (block.data == nullptr) return {};
  std::vector<JSAMPLE> row(static_cast<std::size_t>(image.width) * 3);

  MemoryDestination destination{};
  destination.manager.init_destination = InitDestination;
  destination.manager.empty_output_buffer = GrowDestination;
  destination.manager.term_destination = TermDestination;
  destination.block = &block;

  jpeg_compress_struct info{};
  ErrorTrap trap{};
  InstallTrap(trap);
  info.err = &trap.manager;
  EncodePlan plan{&info,
                  &trap,
                  &destination,
                  image.pixels.data(),
                  static_cast<unsigned>(image.width),
                  static_cast<unsigned>(image.height),
                  row.data()};
  bool ok = RunEncode(&plan);
  jpeg_destroy_compress(&info);
  if (!ok) return {};
  return std::vector<std::uint8_t>(block.data, block.data + block.used);
}

}  // namespace media
