#include "platform/exposition/proto_writer.h"

#include <google/protobuf/text_format.h>

#include <cstdint>

namespace platform::exposition {

void WriteDelimited(const MetricFamily& family, std::string& out) {
  auto size = static_cast<uint64_t>(family.ByteSizeLong());
  while (size >= 0x80) {
    out += static_cast<char>((size & 0x7F) | 0x80);
    size >>= 7;
  }
  out += static_cast<char>(size);
  family.AppendToString(&out);
}

void WriteProtoText(const MetricFamily& family, std::string& out) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(family, &text);
  out += text;
}

void WriteCompactText(const MetricFamily& family, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(family, &text);
  out += text;
  out += '\n';
}

}  // namespace platform::exposition
