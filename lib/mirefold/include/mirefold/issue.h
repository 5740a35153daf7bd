// MirefoldIssue: the one error value of the ingestion library, with fixed display texts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace veltrane::mirefold {

class MirefoldIssue {
 public:
  // Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    TokenMissing,
    TokenConflict,
    Http,
    HttpStatus,
    Io,
    Arrow,
    Schema,
    Spool,
    Table,
    Json,
    Runtime,
  };

  static MirefoldIssue token_missing() { return MirefoldIssue(Kind::TokenMissing, std::string()); }
  static MirefoldIssue http_status(std::uint16_t status) {
    return MirefoldIssue(Kind::HttpStatus, status);
  }
  // Any kind with a text payload.
  static MirefoldIssue with_text(Kind kind, std::string text) {
    return MirefoldIssue(kind, std::move(text));
  }
  static MirefoldIssue arrow(std::string text) { return with_text(Kind::Arrow, std::move(text)); }

  Kind kind() const { return kind_; }
  // The text payload (empty for TokenMissing and HttpStatus).
  const std::string& text() const;
  std::uint16_t status() const;
  std::string display() const;

 private:
  MirefoldIssue(Kind kind, std::variant<std::string, std::uint16_t> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, std::uint16_t> payload_;
};

}  // namespace veltrane::mirefold
