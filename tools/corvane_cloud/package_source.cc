#include "package_source.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace corvane::standin {
namespace {

// Large enough that a loopback transfer is not held up by the number of writes, small enough
// that a request costs little memory.
constexpr std::size_t kSliceBytes = 256 * 1024;

std::string Hex(const unsigned char* bytes, unsigned int size) {
  std::string text;
  for (unsigned int i = 0; i < size; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

// The bytes of one response, handed out slice by slice; the server asks for the slices one after
// another on the connection's thread.
class Slices {
 public:
  // nullptr when the file cannot be opened.
  static std::shared_ptr<Slices> Open(const PackageSource& source, const Delivery& delivery) {
    auto slices = std::make_shared<Slices>();
    if (source.filePath.empty()) {
      slices->_contents = source.contents;
      slices->_size = source.contents ? source.contents->size() : 0;
    } else {
      std::error_code error;
      slices->_size = std::filesystem::file_size(source.filePath, error);
      slices->_file.open(source.filePath, std::ios::binary);
      if (error || !slices->_file) return nullptr;
      slices->_buffer.resize(kSliceBytes);
    }
    slices->_end = slices->_size;
    if (delivery.cutAfterBytes && *delivery.cutAfterBytes < slices->_size) {
      slices->_end = static_cast<std::size_t>(*delivery.cutAfterBytes);
    }
    // A cut ends an endless body as it ends any other.
    slices->_filler = delivery.endless && slices->_end == slices->_size;
    slices->_bytesPerSecond = delivery.bytesPerSecond;
    slices->_pause = delivery.pause;
    return slices;
  }

  // The size announced; the slices may end before it, or go on past it with filler.
  std::size_t size() const { return _size; }

  // Writes the next slice of at most `length` bytes from `offset`; false when there is none (a
  // file that shrank since, or the cut is reached), the server stops, or the peer is gone.
  bool WriteTo(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    std::size_t wanted = std::min(length, kSliceBytes);
    if (_bytesPerSecond != 0) {
      // About ten slices a second, so that the pace is even and a stop is seen soon.
      wanted = std::min<std::uint64_t>(wanted, std::max<std::uint64_t>(1, _bytesPerSecond / 10));
    }
    if (offset < _end) {
      wanted = std::min(wanted, _end - offset);
    } else if (!_filler) {
      return false;
    }
    if (wanted == 0 || !Pace(offset)) return false;
    if (offset >= _end) {
      static const std::vector<char> kFiller(kSliceBytes, 0);
      return sink.write(kFiller.data(), wanted);
    }
    if (_contents) return sink.write(_contents->data() + offset, wanted);
    _file.seekg(static_cast<std::streamoff>(offset));
    _file.read(_buffer.data(), static_cast<std::streamsize>(wanted));
    const auto read = _file.gcount();
    return read > 0 && sink.write(_buffer.data(), static_cast<std::size_t>(read));
  }

 private:
  // Waits until the slice at `offset` is due; false when the server stops meanwhile.
  bool Pace(std::size_t offset) {
    if (!_pause) return true;
    if (_bytesPerSecond == 0) return _filler ? _pause(std::chrono::milliseconds(0)) : true;
    const auto now = std::chrono::steady_clock::now();
    if (!_started) _started = now;
    const auto due =
        *_started +
        std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(offset) * 1000.0 /
                                                            static_cast<double>(_bytesPerSecond)));
    return _pause(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(due - now, std::chrono::steady_clock::duration::zero())));
  }

  std::shared_ptr<const std::string> _contents;
  std::ifstream _file;
  std::vector<char> _buffer;
  std::size_t _size = 0;
  std::size_t _end = 0;  // where the bytes end: the size, or the cut before it
  bool _filler = false;  // zero bytes follow the end, without end
  std::uint64_t _bytesPerSecond = 0;
  std::function<bool(std::chrono::milliseconds)> _pause;
  std::optional<std::chrono::steady_clock::time_point> _started;  // of the first slice
};

}  // namespace

std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr) != 1) {
    std::abort();
  }
  return Hex(digest, size);
}

std::optional<std::string> Md5Hex(const PackageSource& source) {
  if (source.filePath.empty()) {
    return source.contents ? Md5Hex(*source.contents) : Md5Hex(std::string());
  }
  std::ifstream file(source.filePath, std::ios::binary);
  if (!file) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) std::abort();
  std::vector<char> buffer(kSliceBytes);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(file.gcount())) !=
        1) {
      std::abort();
    }
  }
  if (file.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) std::abort();
  return Hex(digest, size);
}

bool ServeSource(const PackageSource& source, const Delivery& delivery,
                 const std::string& contentType, httplib::Response& response) {
  std::shared_ptr<Slices> slices = Slices::Open(source, delivery);
  if (!slices) return false;
  if (delivery.endless) {
    response.set_chunked_content_provider(contentType,
                                          [slices](std::size_t offset, httplib::DataSink& sink) {
                                            return slices->WriteTo(offset, kSliceBytes, sink);
                                          });
  } else if (delivery.chunked) {
    response.set_chunked_content_provider(
        contentType, [slices](std::size_t offset, httplib::DataSink& sink) {
          if (offset < slices->size())
            return slices->WriteTo(offset, slices->size() - offset, sink);
          sink.done();
          return true;
        });
  } else if (slices->size() == 0) {
    response.set_content("", contentType.c_str());  // the server library sends Content-Length 0
  } else {
    response.set_content_provider(
        slices->size(), contentType,
        [slices](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return slices->WriteTo(offset, length, sink);
        });
  }
  return true;
}

}  // namespace corvane::standin
