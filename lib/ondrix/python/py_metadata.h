// Activity metadata written straight from the Python objects, without the JSON tree that
// read_metadata makes of them: the compact text the upload carries, byte for byte the text of
// that tree, and a source the row reads the same values from.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "activity/stream.h"
#include "pyhelp/pyhelp.h"

namespace ondrix::python {

// The values of a metadata dict as the row reads them. Its nodes are the dict's own objects, so
// it lasts only as long as the caller holds the dict (and the interpreter lock).
class PyMetadataSource final : public activity::MetadataSource {
 public:
  using Members = std::vector<std::pair<std::string_view, PyObject*>>;  // in byte order of keys

  Node root() const override { return root_; }
  Node member(Node object, std::string_view key) const override;
  void members(Node object, EachMember each, void* context) const override;
  Kind kind(Node v) const override;
  void add_scalar(quennet::ingest::FlatRow& row, std::string_view column, Node v) const override;
  Json to_json(Node v) const override;

 private:
  friend class PyMetadataWriter;
  PyObject* root_ = nullptr;
  // The members of the dicts the row looks into: the metadata and its two parameter objects.
  std::vector<std::pair<PyObject*, Members>> indexed_;
};

struct WrittenMetadata {
  activity::MetadataText text;
  PyMetadataSource source;
};

// Nothing when `o` is not a dict or holds anything read_metadata refuses: the caller then takes
// read_metadata's way, which gives the same error.
std::optional<WrittenMetadata> write_metadata_from_py(PyObject* o);

}  // namespace ondrix::python
