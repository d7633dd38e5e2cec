// Storage of the registry: one text file per root, shared by every process of the user.
//
// Files, in the registry folder ($KEST_REGISTRY_DIR, else $XDG_CONFIG_HOME/kest/registry, else
// ~/.config/kest/registry):
//   HKEY_CLASSES_ROOT.kreg, HKEY_CURRENT_USER.kreg, HKEY_LOCAL_MACHINE.kreg   the data
//   <root>.lock                                                               flock target
// A change takes the exclusive lock, re-reads the data file, applies the change, writes
// <root>.kreg.<pid>.<n>.tmp, flushes it and renames it over the data file. A reader takes the
// shared lock only when the data file is not the one it holds in memory. Renaming keeps readers
// from ever seeing half a file; the lock keeps two writers from losing each other's change.
//
// Format (UTF-8 text, one item per line, readable and editable by a person):
//
//   # kest registry: HKEY_CURRENT_USER
//   kest-registry 1 next-id=4 time=133485408000000000
//   key "Software" id=1 time=133485408000000000
//     key "Kest" id=2 time=133485408000000000 class="text"
//       value "DebugLog" REG_DWORD dword:1
//       value "" REG_SZ "default value text"
//       value "Blob" REG_BINARY hex:00ff7f
//       value "Big" REG_QWORD qword:8589934592
//       value "List" REG_MULTI_SZ "one\u0000two\u0000"
//   value "AtTheRoot" 4711 hex:
//
// - Lines starting with "#" and empty lines are ignored.
// - The header gives the format version, the next free key id and the root key's last write.
// - Indentation is two spaces per level. A "key" line at depth d is a subkey of the key at depth
//   d - 1 (of the root at depth 0); a "value" line at depth d belongs to the key at depth d - 1
//   (to the root at depth 0).
// - Names and texts are double-quoted: UTF-8, with \" \\ and \uXXXX (one UTF-16 code unit)
//   escapes. The writer escapes control characters and lone surrogates, so every UTF-16 name
//   and text round-trips exactly.
// - Key ids identify a key for its whole life (a handle to a deleted and re-created key must
//   see it deleted); ids are never reused within a file. A key line without an id gets one in
//   file order, so a hand-added key reads the same every time. "time" is a FILETIME count
//   (optional, 0 when absent); "class" is the key's class text (optional).
// - A value line holds the name, the type (REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY,
//   REG_DWORD, REG_MULTI_SZ, REG_QWORD or a decimal number) and the data bytes in one of four
//   forms, chosen by the writer for readability; any form is accepted with any type:
//     "text"        the UTF-16LE code units of text followed by one NUL unit
//     hex:...       the bytes in hexadecimal (possibly none)
//     dword:N       4 bytes, N little-endian (decimal)
//     qword:N       8 bytes, N little-endian (decimal)
//   The bytes are kept exactly: a REG_SZ without its NUL, or with an odd size, is written in hex.

#include "platform/src/registry_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/hresult.h"
#include "platform/registry.h"
#include "platform/src/utf_internal.h"
#include "platform/text.h"

namespace win::registry {

bool NameLess::operator()(const std::u16string& a, const std::u16string& b) const {
  return CompareIgnoreCase(a, b) < 0;
}

Node* Hive::Find(uint64_t id) {
  if (id == 0) return &root;
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

Node* Hive::AddChild(Node* parent, const std::u16string& name, uint64_t now) {
  auto node = std::make_unique<Node>();
  node->name = name;
  node->id = nextId++;
  node->lastWrite = now;
  node->parent = parent;
  Node* raw = node.get();
  parent->children.emplace(name, std::move(node));
  index[raw->id] = raw;
  parent->lastWrite = now;
  return raw;
}

namespace {

void Unindex(Hive& hive, const Node& node) {
  for (const auto& [name, child] : node.children) {
    hive.index.erase(child->id);
    Unindex(hive, *child);
  }
}

}  // namespace

void Hive::Remove(Node* node) {
  Node* parent = node->parent;
  Unindex(*this, *node);
  index.erase(node->id);
  auto it = parent->children.find(node->name);
  if (it != parent->children.end()) parent->children.erase(it);  // node is gone from here on
}

void Hive::Clear(Node* node) {
  Unindex(*this, *node);
  node->children.clear();
  node->values.clear();
}

// ---- text form ---------------------------------------------------------------------------

namespace {

constexpr const char* kRootNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};

struct TypeName {
  DWORD type;
  const char* name;
};
constexpr TypeName kTypeNames[] = {{REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
                                   {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
                                   {REG_DWORD, "REG_DWORD"},         {REG_MULTI_SZ, "REG_MULTI_SZ"},
                                   {REG_QWORD, "REG_QWORD"}};

void AppendUnitEscape(std::string& out, char16_t unit) {
  static const char* const kHex = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void AppendQuoted(std::string& out, std::u16string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (utf::IsHighSurrogate(c) && i + 1 < text.size() && utf::IsLowSurrogate(text[i + 1])) {
      utf::AppendUtf8(out, utf::CombineSurrogates(c, text[i + 1]));
      ++i;
    } else if (utf::IsHighSurrogate(c) || utf::IsLowSurrogate(c) || c < 0x20 || c == 0x7F) {
      AppendUnitEscape(out, c);
    } else if (c == u'"') {
      out += "\\\"";
    } else if (c == u'\\') {
      out += "\\\\";
    } else {
      utf::AppendUtf8(out, c);
    }
  }
  out += '"';
}

std::u16string UnitsOf(const std::vector<BYTE>& data, size_t units) {
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (static_cast<char16_t>(data[2 * i + 1]) << 8));
  return text;
}

uint64_t LittleEndian(const std::vector<BYTE>& data) {
  uint64_t v = 0;
  for (size_t i = data.size(); i-- > 0;) v = (v << 8) | data[i];
  return v;
}

void AppendData(std::string& out, const Value& value) {
  const auto& d = value.data;
  bool textType = value.type == REG_SZ || value.type == REG_EXPAND_SZ || value.type == REG_MULTI_SZ;
  if (textType && d.size() >= 2 && d.size() % 2 == 0 && d[d.size() - 1] == 0 && d[d.size() - 2] == 0) {
    AppendQuoted(out, UnitsOf(d, d.size() / 2 - 1));
  } else if (value.type == REG_DWORD && d.size() == 4) {
    out += "dword:" + std::to_string(LittleEndian(d));
  } else if (value.type == REG_QWORD && d.size() == 8) {
    out += "qword:" + std::to_string(LittleEndian(d));
  } else {
    static const char* const kHex = "0123456789abcdef";
    out += "hex:";
    for (BYTE b : d) {
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
}

void AppendType(std::string& out, DWORD type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) {
      out += t.name;
      return;
    }
  }
  out += std::to_string(type);
}

void AppendKeyContents(std::string& out, const Node& node, int depth) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (const auto& [key, value] : node.values) {
    out += indent;
    out += "value ";
    AppendQuoted(out, value.name);
    out += ' ';
    AppendType(out, value.type);
    out += ' ';
    AppendData(out, value);
    out += '\n';
  }
  for (const auto& [key, child] : node.children) {
    out += indent;
    out += "key ";
    AppendQuoted(out, child->name);
    out += " id=" + std::to_string(child->id) + " time=" + std::to_string(child->lastWrite);
    if (!child->keyClass.empty()) {
      out += " class=";
      AppendQuoted(out, child->keyClass);
    }
    out += '\n';
    AppendKeyContents(out, *child, depth + 1);
  }
}

// ---- parsing -----------------------------------------------------------------------------

class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }
  // A run of characters up to the next space.
  std::string_view Word() {
    SkipSpaces();
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != ' ') ++pos_;
    return s_.substr(start, pos_ - start);
  }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  // The name of a name=value attribute, up to and past its "=".
  bool Name(std::string_view* name) {
    SkipSpaces();
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '=' && s_[pos_] != ' ') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '=' || pos_ == start) return false;
    *name = s_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }

  bool Quoted(std::u16string* out) {
    SkipSpaces();
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    out->clear();
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return false;
        char e = s_[pos_ + 1];
        if (e == '"' || e == '\\') {
          *out += static_cast<char16_t>(e);
          pos_ += 2;
        } else if (e == 'u') {
          if (pos_ + 6 > s_.size()) return false;
          uint32_t unit = 0;
          for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
            int h = HexDigit(s_[k]);
            if (h < 0) return false;
            unit = (unit << 4) | static_cast<uint32_t>(h);
          }
          *out += static_cast<char16_t>(unit);
          pos_ += 6;
        } else {
          return false;
        }
        continue;
      }
      // Plain UTF-8 up to the next quote or escape (neither byte occurs inside a sequence); a
      // malformed sequence becomes U+FFFD (a person may have edited the file).
      size_t end = s_.find_first_of("\"\\", pos_);
      if (end == std::string_view::npos) end = s_.size();
      *out += FromUtf8(s_.substr(pos_, end - pos_));
      pos_ = end;
    }
    return false;  // no closing quote
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool ParseUInt(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;  // overflow
    v = next;
  }
  *out = v;
  return true;
}

bool ParseType(std::string_view word, DWORD* out) {
  for (const auto& t : kTypeNames) {
    if (word == t.name) {
      *out = t.type;
      return true;
    }
  }
  uint64_t v;
  if (!ParseUInt(word, &v) || v > 0xFFFFFFFFu) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

void PutLittleEndian(std::vector<BYTE>* data, uint64_t v, size_t bytes) {
  data->resize(bytes);
  for (size_t i = 0; i < bytes; ++i) (*data)[i] = static_cast<BYTE>(v >> (8 * i));
}

bool ParseData(LineReader& r, std::vector<BYTE>* data) {
  data->clear();
  r.SkipSpaces();
  if (r.Peek('"')) {
    std::u16string text;
    if (!r.Quoted(&text)) return false;
    data->reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
      data->push_back(static_cast<BYTE>(c & 0xFF));
      data->push_back(static_cast<BYTE>(c >> 8));
    }
    data->push_back(0);
    data->push_back(0);
    return true;
  }
  std::string_view word = r.Word();
  if (word.substr(0, 4) == "hex:") {
    std::string_view hex = word.substr(4);
    if (hex.size() % 2 != 0) return false;
    data->reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
      int hi = LineReader::HexDigit(hex[i]), lo = LineReader::HexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) return false;
      data->push_back(static_cast<BYTE>((hi << 4) | lo));
    }
    return true;
  }
  uint64_t v;
  if (word.substr(0, 6) == "dword:") {
    if (!ParseUInt(word.substr(6), &v) || v > 0xFFFFFFFFu) return false;
    PutLittleEndian(data, v, 4);
    return true;
  }
  if (word.substr(0, 6) == "qword:") {
    if (!ParseUInt(word.substr(6), &v)) return false;
    PutLittleEndian(data, v, 8);
    return true;
  }
  return false;
}

// One name=value attribute of a header or key line; a quoted value may hold spaces.
struct Attribute {
  std::string_view name;
  bool quoted = false;
  std::u16string text;  // quoted value
  uint64_t number = 0;  // unquoted value, a decimal number
};

bool ReadAttribute(LineReader& r, Attribute* a) {
  if (!r.Name(&a->name)) return false;
  if (r.Peek('"')) {
    a->quoted = true;
    return r.Quoted(&a->text);
  }
  a->quoted = false;
  return ParseUInt(r.Word(), &a->number);
}

}  // namespace

std::string Serialize(const Hive& hive, std::string_view rootName) {
  std::string out;
  out += "# kest registry: ";
  out += rootName;
  out += "\nkest-registry 1 next-id=" + std::to_string(hive.nextId) + " time=" + std::to_string(hive.root.lastWrite) +
         "\n";
  AppendKeyContents(out, hive.root, 0);
  return out;
}

bool Parse(std::string_view text, Hive* hive) {
  hive->root.children.clear();
  hive->root.values.clear();
  hive->index.clear();
  hive->root.lastWrite = 0;
  uint64_t headerNextId = 1;
  bool sawHeader = false;
  std::vector<Node*> stack{&hive->root};  // stack[d] owns the lines at depth d
  std::vector<Node*> withoutId;
  uint64_t maxId = 0;

  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    if (spaces == line.size() || line[spaces] == '#') {
      if (end == text.size()) break;
      continue;
    }
    LineReader r(line.substr(spaces));
    std::string_view word = r.Word();

    if (!sawHeader) {
      if (spaces != 0 || word != "kest-registry" || r.Word() != "1") return false;
      sawHeader = true;
      for (r.SkipSpaces(); !r.AtEnd(); r.SkipSpaces()) {
        Attribute a;
        if (!ReadAttribute(r, &a) || a.quoted) return false;
        if (a.name == "next-id")
          headerNextId = a.number;
        else if (a.name == "time")
          hive->root.lastWrite = a.number;
        // Other attributes are left for later versions of the format.
      }
      if (end == text.size()) break;
      continue;
    }

    if (spaces % 2 != 0) return false;
    size_t depth = spaces / 2;
    if (depth >= stack.size()) return false;
    Node* owner = stack[depth];

    if (word == "key") {
      auto node = std::make_unique<Node>();
      r.SkipSpaces();
      if (!r.Quoted(&node->name)) return false;
      // A name no call could open it by: empty, holding the separator or a NUL.
      if (node->name.empty() || node->name.find_first_of(std::u16string_view(u"\\\0", 2)) != std::u16string::npos)
        return false;
      bool haveId = false;
      for (r.SkipSpaces(); !r.AtEnd(); r.SkipSpaces()) {
        Attribute a;
        if (!ReadAttribute(r, &a)) return false;
        if (a.name == "id" && !a.quoted) {
          if (a.number == 0 || hive->index.count(a.number)) return false;
          node->id = a.number;
          haveId = true;
        } else if (a.name == "time" && !a.quoted) {
          node->lastWrite = a.number;
        } else if (a.name == "class" && a.quoted) {
          node->keyClass = a.text;
        } else {
          return false;
        }
      }
      if (owner->children.count(node->name)) return false;
      node->parent = owner;
      Node* raw = node.get();
      owner->children.emplace(raw->name, std::move(node));
      if (haveId) {
        hive->index[raw->id] = raw;
        if (raw->id > maxId) maxId = raw->id;
      } else {
        withoutId.push_back(raw);
      }
      stack.resize(depth + 1);
      stack.push_back(raw);
    } else if (word == "value") {
      Value value;
      r.SkipSpaces();
      if (!r.Quoted(&value.name)) return false;
      if (!ParseType(r.Word(), &value.type)) return false;
      if (!ParseData(r, &value.data)) return false;
      r.SkipSpaces();
      if (!r.AtEnd()) return false;
      if (owner->values.count(value.name)) return false;
      std::u16string key = value.name;
      owner->values.emplace(std::move(key), std::move(value));
      stack.resize(depth + 1);
    } else {
      return false;
    }
    if (end == text.size()) break;
  }
  if (!sawHeader) return false;
  hive->nextId = headerNextId > maxId ? headerNextId : maxId + 1;
  for (Node* node : withoutId) {
    node->id = hive->nextId++;
    hive->index[node->id] = node;
  }
  return true;
}

const char* RootName(int root) { return kRootNames[root]; }

// ---- files, locks and the cache ----------------------------------------------------------

namespace {

CachedHive& Cache(int root) {
  static CachedHive* caches = new CachedHive[kRootCount];  // never destroyed: used until exit
  return caches[root];
}

std::string DataPath(const std::string& folder, int root) { return folder + "/" + kRootNames[root] + ".kreg"; }
std::string LockPath(const std::string& folder, int root) { return folder + "/" + kRootNames[root] + ".lock"; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool CacheIsCurrent(const CachedHive& c, const std::string& folder, int root) {
  if (!c.valid || c.folder != folder) return false;
  struct stat now {};
  if (::stat(DataPath(folder, root).c_str(), &now) != 0) return errno == ENOENT && !c.fileExists;
  return c.fileExists && SameFile(now, c.st);
}

void Forget(CachedHive& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.valid = false;
  c.fileExists = false;
  c.hive.reset();
}

int Flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads the data file into the cache; the caller holds the file lock (or there is no folder).
LSTATUS Load(CachedHive& c, const std::string& folder, int root) {
  int fd = ::open(DataPath(folder, root).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) {
      Forget(c);
      return static_cast<LSTATUS>(ERROR_CANTREAD);
    }
    Forget(c);
    c.hive = std::make_unique<Hive>();
    c.folder = folder;
    c.valid = true;
    return 0;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    ::close(fd);
    Forget(c);
    return static_cast<LSTATUS>(ERROR_CANTREAD);
  }
  auto hive = std::make_unique<Hive>();
  if (!Parse(text, hive.get())) {
    ::close(fd);
    Forget(c);
    return static_cast<LSTATUS>(ERROR_BADDB);
  }
  Forget(c);
  c.hive = std::move(hive);
  c.fd = fd;
  c.st = st;
  c.fileExists = true;
  c.folder = folder;
  c.valid = true;
  return 0;
}

bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return false;
  std::string partial;
  size_t pos = 0;
  while (pos <= folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    partial = folder.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string RegistryFolder() {
  const char* dir = std::getenv("KEST_REGISTRY_DIR");
  if (dir && *dir) return dir;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::string(config) + "/kest/registry";
  const char* home = std::getenv("HOME");
  std::string homeDir = home && *home ? home : "";
  if (homeDir.empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
      homeDir = found->pw_dir;
  }
  return homeDir + "/.config/kest/registry";
}

LSTATUS HiveForRead(int root, Hive** out, std::string* folderOut) {
  CachedHive& c = Cache(root);
  std::string folder = RegistryFolder();
  if (folderOut) *folderOut = folder;
  if (CacheIsCurrent(c, folder, root)) {
    *out = c.hive.get();
    return 0;
  }
  // The lock file may not exist yet (nothing written) or not be creatable (a read-only folder):
  // then nobody can be writing through it, and the data file is read as it stands.
  int lockFd = ::open(LockPath(folder, root).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) lockFd = ::open(LockPath(folder, root).c_str(), O_RDONLY | O_CLOEXEC);
  if (lockFd >= 0 && Flock(lockFd, LOCK_SH) != 0) {
    ::close(lockFd);
    lockFd = -1;
  }
  LSTATUS status = Load(c, folder, root);
  if (lockFd >= 0) ::close(lockFd);  // closing releases the lock
  if (status != 0) return status;
  *out = c.hive.get();
  return 0;
}

ExclusiveSession::ExclusiveSession(int root) : root_(root) {}

ExclusiveSession::~ExclusiveSession() {
  if (open_ && !keep_) Forget(Cache(root_));
  if (lockFd_ >= 0) ::close(lockFd_);
}

LSTATUS ExclusiveSession::Open(Hive** hive, std::string* folderOut) {
  std::string folder = RegistryFolder();
  if (folderOut) *folderOut = folder;
  if (!MakeFolders(folder)) return static_cast<LSTATUS>(ERROR_CANTWRITE);
  lockFd_ = ::open(LockPath(folder, root_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) return static_cast<LSTATUS>(ERROR_CANTWRITE);
  if (Flock(lockFd_, LOCK_EX) != 0) return static_cast<LSTATUS>(ERROR_CANTWRITE);
  // Always re-read: another process may have written since this one last looked.
  CachedHive& c = Cache(root_);
  LSTATUS status = Load(c, folder, root_);
  if (status != 0) return status;
  open_ = true;
  *hive = c.hive.get();
  return 0;
}

LSTATUS ExclusiveSession::Commit() {
  CachedHive& c = Cache(root_);
  if (!open_ || !c.valid || !c.hive) return static_cast<LSTATUS>(ERROR_CANTWRITE);
  static std::atomic<uint64_t> counter{0};
  std::string target = DataPath(c.folder, root_);
  std::string temp = target + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
  std::string text = Serialize(*c.hive, kRootNames[root_]);
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return static_cast<LSTATUS>(ERROR_CANTWRITE);
  // Flushed before the rename, so that a crash leaves the old file or the new one, never an
  // empty one.
  struct stat st {};
  bool ok = WriteAll(fd, text) && ::fdatasync(fd) == 0 && ::fstat(fd, &st) == 0 &&
            ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::close(fd);
    ::unlink(temp.c_str());
    return static_cast<LSTATUS>(ERROR_CANTWRITE);
  }
  if (c.fd >= 0) ::close(c.fd);
  c.fd = fd;
  c.st = st;
  c.fileExists = true;
  keep_ = true;
  return 0;
}

}  // namespace win::registry
