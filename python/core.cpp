// pelkar._core: the programs' own code for Python. An ST-4 file becomes the ST-6 image by
// pelkar's steps (ConvertInMemory, through the export's St6FromSt4), an ST-6 file is read by the
// export's reader, and the FITS header and data layout are those of the export's FITS file
// (PrepareFits). The package pelkar (pelkar/__init__.py) gives the results their types.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/convert_in_memory.h"
#include "export/cli/command_line.h"
#include "export/cli/run_notes.h"
#include "export/common/files.h"
#include "export/common/text.h"
#include "export/formats/exporter.h"
#include "export/formats/fits_export.h"
#include "export/formats/st4_input.h"
#include "export/header/dates.h"
#include "export/header/meaning.h"
#include "export/header/note_text.h"

namespace py = pybind11;

namespace pelkar::python {
namespace {

using exporter::Expected;
using exporter::Failure;

// The conversion core keeps its state in program-wide variables and serves one conversion at a
// time: every call into it holds this lock. The rest of a read (the ST-6 reader, the meaning,
// the FITS header through CFITSIO, which Debian builds reentrant) runs in many threads at once.
std::mutex ConversionLock;

PyObject* ErrorType = nullptr;  // pelkar.Error, a ValueError

// The first line of an ST-6 header, with its end, and the start of a FITS file.
constexpr std::string_view St6Start = "ST-6 Image\n\r";
constexpr std::string_view FitsStart = "SIMPLE  =";
// The most bytes read of a file: one more than the longest image of either kind shows a longer
// file for what it is.
constexpr std::size_t ReadLimit = std::max(exporter::MaxSt4File, exporter::MaxSt6File) + 1;

// A text of the programs (UTF-8, or a name's bytes as given) as a Python str, bytes that are
// no UTF-8 as the surrogates that os.fsdecode gives them.
py::str Text(std::string_view text) {
  PyObject* str =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (str == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(str);
}

[[noreturn]] void Raise(PyObject* type, std::string_view message) {
  PyErr_SetObject(type, Text(message).ptr());
  throw py::error_already_set();
}

// The bytes of a bytes object, read in place: bytes do not change, so they can be read without
// the interpreter's lock while the object is held.
std::span<const unsigned char> BytesOf(const py::bytes& bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
  return {reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(size)};
}

std::string StringOf(const py::bytes& bytes) {
  const std::span<const unsigned char> view = BytesOf(bytes);
  return std::string(reinterpret_cast<const char*>(view.data()), view.size());
}

// "st4", "st6" or empty: by the name where it ends in .ST4 or .ST6 (any case), as pelkar-export
// takes a file; else by the content. An ST-6 file begins with its header's first line; an
// ST-4 file has no mark, so only content without a name (bytes, a file object without one)
// that is neither ST-6 nor FITS counts as ST-4.
std::string KindOf(const std::optional<std::string>& name, std::string_view head) {
  if (name && exporter::IsSt4Name(*name)) return "st4";
  if (name && exporter::IsSt6Name(*name)) return "st6";
  if (head.starts_with(St6Start)) return "st6";
  if (!name && !head.starts_with(FitsStart)) return "st4";
  return "";
}

// The ST-6 file that pelkar writes for the ST-4 file of these bytes given by this name, or
// pelkar's report when it writes none.
py::bytes Convert(const py::bytes& st4, const py::bytes& name) {
  const std::span<const unsigned char> input = BytesOf(st4);
  const std::string argument = StringOf(name);
  std::vector<unsigned char> st6;
  std::string report;
  bool written = false;
  {
    py::gil_scoped_release released;
    const std::lock_guard<std::mutex> held(ConversionLock);
    const driver::InMemoryResult result = driver::ConvertInMemory(argument, input);
    written = result.exitCode == 0 && result.wroteSt6;
    if (written)
      st6.assign(result.st6.begin(), result.st6.end());
    else
      report = exporter::PelkarReport(result.console);
  }
  if (!written) Raise(ErrorType, report);
  return py::bytes(reinterpret_cast<const char*>(st6.data()), st6.size());
}

// What a read asks: the file's name (none for bytes without one), the kind asked for (empty:
// by name and content), pelkar-export's options, and the path that reports begin with.
struct Request {
  std::optional<std::string> name;
  std::string kind;
  exporter::Options options;
  std::string shown;
};

// What a read gives before it has Python types: the FITS header and data, the note, the
// export's notes; or the errno of a file that could not be read, or the reason of a refusal.
struct Frame {
  std::string header;               // the FITS header unit, ASCII
  std::vector<std::uint16_t> data;  // the data unit's values, its first row first
  std::size_t width = 0;
  std::size_t height = 0;
  std::string note;                // the note's characters, UTF-8
  std::vector<std::string> notes;  // what pelkar-export tells of the image as a note
  int error = 0;                   // errno of the file's opening or reading
  std::string refused;             // why the programs refuse it
  bool needsFileTime = false;      // the options ask for a file time that bytes lack
};

// The frame of an ST-4 or ST-6 file's bytes, as pelkar-export exports the file with these
// options; fileTime is the file's modification time (seconds since 1970 UTC), where it has one.
void MakeFrame(std::span<const unsigned char> bytes, const Request& request,
               const std::optional<std::int64_t>& fileTime, Frame& frame) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                              std::min(bytes.size(), St6Start.size()));
  const std::string kind = request.kind.empty() ? KindOf(request.name, head) : request.kind;
  const auto refuse = [&](const std::string& reason) {
    frame.refused =
        request.shown.empty() ? reason : exporter::ShownName(request.shown) + ": " + reason;
  };
  if (kind.empty()) {
    refuse(std::string("neither an ST-4 nor an ST-6 image file: ") +
           (head.starts_with(FitsStart)
                ? "a FITS file"
                : "its name does not end in .ST4, and it does not begin with the line "
                  "\"ST-6 Image\""));
    return;
  }
  const bool st4 = kind == "st4";
  if (st4 && request.options.meaning.dateFromFileTime && !fileTime) {
    frame.needsFileTime = true;
    return;
  }
  const std::string name = request.name.value_or(st4 ? "IMAGE.ST4" : "IMAGE.ST6");
  std::vector<unsigned char> file;
  exporter::InputFacts facts;
  if (st4) {
    Expected<exporter::St4Conversion> converted = Failure{};
    {
      const std::lock_guard<std::mutex> held(ConversionLock);
      converted = exporter::St6FromSt4(name, bytes);
    }
    if (!converted) return refuse(converted.reason());
    file = std::move(converted->st6);
    facts = {true, converted->trailerExposure,
             fileTime ? exporter::LocalTimeOf(*fileTime) : std::nullopt};
  } else {
    // Beyond the longest ST-6 file only its header is needed, for the reader's report.
    file.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                   bytes.size(), exporter::MaxSt6File + 1)));
  }
  Expected<exporter::St6Image> image = exporter::ReadImageFile(file);
  if (!image) return refuse(image.reason());
  Expected<exporter::FitsFile> fits = exporter::PrepareFits(
      *image, {name, exporter::ProgramVersion(), request.options.meaning, facts}, &frame.notes);
  if (!fits) return refuse(fits.reason());
  const std::span<const unsigned char> header = fits->header();
  frame.header.assign(header.begin(), header.end());
  frame.width = fits->width();
  frame.height = fits->height();
  frame.data.reserve(frame.width * frame.height);
  for (std::size_t k = 0; k < frame.height; ++k) {
    const std::span<const std::uint16_t> row = fits->Row(k);
    frame.data.insert(frame.data.end(), row.begin(), row.end());
  }
  const exporter::ImageMeaning meaning =
      exporter::Meaning(image->header, request.options.meaning, facts);
  frame.note = exporter::NoteCharacters(meaning.note, request.options.noteEncoding);
  // What a run tells once of all its images, told of this one.
  exporter::InputResult counted;
  counted.kind = exporter::InputResult::Kind::Converted;
  counted.runNotes = meaning.runNotes;
  exporter::RunNotes once;
  once.Count(name, counted);
  for (std::string& line : once.Lines(request.options.meaning))
    frame.notes.push_back(std::move(line));
}

// The options of pelkar-export that a read takes, as its command line reads (and refuses) them.
exporter::Options ParseOptions(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"--", "image"});  // a file, as the command line needs one
  const exporter::CommandLine line = exporter::ParseCommandLine(arguments);
  if (line.action != exporter::CommandLine::Action::Run || line.files.size() != 1)
    Raise(PyExc_ValueError, line.problem.empty() ? "not an option of a read" : line.problem);
  return line.options;
}

Request MakeRequest(const std::optional<py::bytes>& name, const std::string& kind,
                    const std::vector<std::string>& arguments, std::string shown) {
  Request request;
  if (name) request.name = StringOf(*name);
  request.kind = kind;
  request.options = ParseOptions(arguments);
  request.shown = std::move(shown);
  return request;
}

// (header, data, note, notes) of a frame made, or the failure raised.
py::tuple Result(Frame& frame, const std::string& path) {
  if (frame.error != 0) {
    errno = frame.error;
    PyObject* filename =
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (filename != nullptr) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
      Py_DECREF(filename);
    }
    throw py::error_already_set();
  }
  if (frame.needsFileTime)
    Raise(PyExc_ValueError,
          "date_from_file_time needs the file's modification time: give a path or a file "
          "object of a file, not bytes");
  if (!frame.refused.empty()) Raise(ErrorType, frame.refused);
  auto* pixels = new std::vector<std::uint16_t>(std::move(frame.data));
  const py::capsule owner(
      pixels, [](void* held) { delete static_cast<std::vector<std::uint16_t>*>(held); });
  const py::array_t<std::uint16_t> data(
      {static_cast<py::ssize_t>(frame.height), static_cast<py::ssize_t>(frame.width)},
      pixels->data(), owner);
  py::list notes;
  for (const std::string& note : frame.notes) notes.append(Text(note));
  PyObject* header = PyUnicode_DecodeASCII(frame.header.data(),
                                           static_cast<Py_ssize_t>(frame.header.size()), "strict");
  if (header == nullptr) throw py::error_already_set();
  return py::make_tuple(py::reinterpret_steal<py::str>(header), data, Text(frame.note), notes);
}

// read_path(path, name, kind, options): the file read and made a frame without the
// interpreter's lock.
py::tuple ReadPath(const py::bytes& path, const std::optional<py::bytes>& name,
                   const std::string& kind, const std::vector<std::string>& arguments) {
  const std::string file = StringOf(path);
  const std::size_t slash = file.rfind('/');
  const std::optional<py::bytes> base =
      name ? name : std::optional<py::bytes>(py::bytes(file.substr(slash + 1)));
  const Request request = MakeRequest(base, kind, arguments, file);
  Frame frame;
  {
    py::gil_scoped_release released;
    std::vector<unsigned char> bytes;
    std::int64_t modified = 0;
    frame.error = exporter::ReadAnyFile(file, ReadLimit, bytes, modified);
    if (frame.error == 0) MakeFrame(bytes, request, modified, frame);
  }
  return Result(frame, file);
}

// read_bytes(data, name, kind, options, file_time, shown): the frame of a file's bytes (read
// from a file object, which may give its file's modification time as (seconds, nanoseconds)).
py::tuple ReadBytes(const py::bytes& data, const std::optional<py::bytes>& name,
                    const std::string& kind, const std::vector<std::string>& arguments,
                    std::optional<std::pair<std::int64_t, std::int64_t>> fileTime,
                    const py::bytes& shown) {
  const Request request = MakeRequest(name, kind, arguments, StringOf(shown));
  std::optional<std::int64_t> modified;
  if (fileTime) modified = fileTime->first;  // the seconds date it
  const std::span<const unsigned char> bytes = BytesOf(data);
  Frame frame;
  {
    py::gil_scoped_release released;
    MakeFrame(bytes, request, modified, frame);
  }
  return Result(frame, "");
}

}  // namespace
}  // namespace pelkar::python

PYBIND11_MODULE(_core, module) {
  using namespace pelkar::python;
  module.doc() = "Pelkar's conversion and FITS export of an image; the package pelkar wraps it.";
  static py::exception<std::exception> error(module, "Error", PyExc_ValueError);
  ErrorType = error.ptr();
  module.def("convert", &Convert, py::arg("st4"), py::arg("name"),
             "The ST-6 file that pelkar writes for the ST-4 file of these bytes named name.");
  module.def("read_path", &ReadPath, py::arg("path"), py::arg("name"), py::arg("kind"),
             py::arg("options"),
             "(header, data, note, notes) of the image file as pelkar-export exports it.");
  module.def("read_bytes", &ReadBytes, py::arg("data"), py::arg("name"), py::arg("kind"),
             py::arg("options"), py::arg("file_time"), py::arg("shown"),
             "(header, data, note, notes) of the image file's bytes as pelkar-export exports "
             "it.");
  module.def(
      "kind_of",
      [](const std::optional<py::bytes>& name, const py::bytes& head) {
        std::optional<std::string> file;
        if (name) file = StringOf(*name);
        const std::string kind = KindOf(file, StringOf(head));
        return kind.empty() ? py::object(py::none()) : py::object(py::str(kind));
      },
      py::arg("name"), py::arg("head"),
      "\"st4\", \"st6\" or None: a file's kind by its name (bytes, or None) and first bytes.");
  module.attr("HEAD_SIZE") = St6Start.size();
  module.attr("READ_LIMIT") = ReadLimit;
}
