// Reading other programs' site files: FileZilla's site manager, Nova's
// property lists (both encodings, written by Python's plistlib), macOS
// bookmark blobs (hostile ones included), the OpenSSH configuration, our own
// list, and the detection between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "clients/clients.hpp"
#include "core/error.hpp"
#include "import/bookmark.hpp"
#include "import/sites.hpp"
#include "import/ssh_hosts.hpp"
#include "support.hpp"

using namespace velmor;
using velmor::import::bookmark_path;
using velmor::import::filezilla_dir;
using velmor::import::read_bytes;
using velmor::test::TempDir;

namespace {

const char* const kUnknown = "Format non reconnu : liste Velmor, Nova, FileZilla ou configuration SSH attendus.";

using velmor::test::error_of;

std::string site_manager(const std::string& servers) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FileZilla3 version=\"3.60\">\n<Servers>\n" + servers +
         "</Servers>\n</FileZilla3>\n";
}

// ---------------------------------------------------------------- FileZilla

TEST(FileZilla, ProtocolCodes) {
  struct Case {
    const char* protocol_element;
    const char* protocol;  // nullptr: skipped
    const char* tls;
  };
  const Case cases[] = {
      {"", "ftp", ""},
      {"<Protocol></Protocol>", "ftp", ""},
      {"<Protocol>0</Protocol>", "ftp", ""},
      {"<Protocol> 1 </Protocol>", "sftp", ""},
      {"<Protocol>3</Protocol>", nullptr, ""},
      {"<Protocol>4</Protocol>", "ftp", "verifie"},
      {"<Protocol>6</Protocol>", "ftp", "aucun"},
      {"<Protocol>sftp</Protocol>", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto found =
        read_bytes(site_manager(std::string("<Server><Host>h.example</Host>") + c.protocol_element + "</Server>"));
    if (!c.protocol) {
      EXPECT_TRUE(found.clients.empty()) << c.protocol_element;
      continue;
    }
    ASSERT_EQ(found.clients.size(), 1u) << c.protocol_element;
    EXPECT_EQ(found.clients[0].protocol, c.protocol) << c.protocol_element;
    EXPECT_EQ(found.clients[0].ftp_tls, c.tls) << c.protocol_element;
    EXPECT_EQ(found.clients[0].source, "filezilla");
  }
}

TEST(FileZilla, FoldersNamesAndIds) {
  auto found =
      read_bytes(site_manager("<Folder>Web <!-- note --><Folder expanded=\"1\"> Clients\n"
                              "  <Server><Host>shop.example</Host><Name>Shop</Name><Protocol>1</Protocol></Server>\n"
                              "</Folder></Folder>\n"
                              "<Server><Host>shop2.example</Host><Name>Shop</Name></Server>\n"
                              "<Server><Host>bare.example</Host></Server>\n"
                              "<Server><Name>No host</Name></Server>\n"
                              "<Folder>Empty</Folder>\n"
                              "<Server><Host>last.example</Host><Name>Last</Name></Server>\n"));
  ASSERT_EQ(found.clients.size(), 4u);
  EXPECT_EQ(found.clients[0].group, "Web / Clients");
  EXPECT_EQ(found.clients[0].id, "filezilla:Web / Clients/Shop");
  EXPECT_EQ(found.clients[0].port, 22);
  EXPECT_EQ(found.clients[1].group, "");
  EXPECT_EQ(found.clients[1].id, "filezilla:/Shop");
  EXPECT_EQ(found.clients[1].port, 21);
  EXPECT_EQ(found.clients[2].name, "bare.example");  // no Name: the host
  EXPECT_EQ(found.clients[3].name, "Last");          // folders closed again
  EXPECT_EQ(found.clients[3].group, "");
}

TEST(FileZilla, Passwords) {
  struct Case {
    const char* pass;
    const char* password;  // nullptr: none
  };
  const Case cases[] = {
      {"<Pass encoding=\"base64\">c2VjcmV0IMOp</Pass>", "secret é"},
      {"<Pass encoding=\"base64\">\n  c2VjcmV0\n</Pass>", "secret"},
      {"<Pass>secret</Pass>", nullptr},                        // no encoding
      {"<Pass encoding=\"crypt\">c2VjcmV0</Pass>", nullptr},   // another one
      {"<Pass encoding=\"base64\">c2Vj*mV0</Pass>", nullptr},  // not base64
      {"<Pass encoding=\"base64\">c2VjcmV</Pass>", nullptr},   // not padded
      {"<Pass encoding=\"base64\">c2=jcmV0</Pass>", nullptr},  // padding inside
      {"<Pass encoding=\"base64\">/w==</Pass>", nullptr},      // 0xFF: not UTF-8
      {"<Pass encoding=\"base64\"></Pass>", nullptr},          // empty
      {"<Pass encoding=\"base64\">c2VjcmV0</Pass><Pass encoding=\"base64\">b3RoZXI=</Pass>", "secret"},
  };
  for (const auto& c : cases) {
    auto found = read_bytes(site_manager(std::string("<Server><Host>h</Host><Name>N</Name>") + c.pass + "</Server>"));
    ASSERT_EQ(found.clients.size(), 1u) << c.pass;
    if (!c.password) {
      EXPECT_TRUE(found.passwords.empty()) << c.pass;
      continue;
    }
    ASSERT_EQ(found.passwords.size(), 1u) << c.pass;
    EXPECT_EQ(found.passwords[0].first, "filezilla:/N");
    EXPECT_EQ(found.passwords[0].second, c.password);
  }
}

TEST(FileZilla, PortsPathsKeysAndLocalFolders) {
  TempDir tmp;
  struct Case {
    const char* port;
    const char* protocol;
    uint16_t expected;
  };
  const Case cases[] = {
      {"<Port>2121</Port>", "0", 2121}, {"<Port>+2121</Port>", "0", 2121},
      {"<Port>0</Port>", "1", 0},       {"<Port></Port>", "0", 21},
      {"<Port>abc</Port>", "1", 22},    {"<Port>70000</Port>", "1", 22},
      {"<Port>-1</Port>", "0", 21},     {"", "1", 22},
  };
  for (const auto& c : cases) {
    auto found = read_bytes(site_manager(std::string("<Server><Host>h</Host><Protocol>") + c.protocol + "</Protocol>" +
                                         c.port + "</Server>"));
    ASSERT_EQ(found.clients.size(), 1u);
    EXPECT_EQ(found.clients[0].port, c.expected) << c.port;
  }
  auto found =
      read_bytes(site_manager("<Server><Host>h</Host><User> bob </User>"
                              "<RemoteDir>1 0 4 home 5 alice</RemoteDir><Keyfile>/k/id</Keyfile>"
                              "<LocalDir>" +
                              tmp.path() +
                              "</LocalDir></Server>"
                              "<Server><Host>h2</Host><RemoteDir></RemoteDir><Keyfile> </Keyfile>"
                              "<LocalDir>" +
                              tmp.path() + "/missing</LocalDir></Server>"));
  ASSERT_EQ(found.clients.size(), 2u);
  EXPECT_EQ(found.clients[0].user, "bob");
  EXPECT_EQ(found.clients[0].path, "/home/alice");
  EXPECT_EQ(found.clients[0].key_file, std::optional<std::string>("/k/id"));
  EXPECT_EQ(found.clients[0].local_path, tmp.path());
  EXPECT_EQ(found.clients[1].path, "");
  EXPECT_EQ(found.clients[1].key_file, std::nullopt);
  EXPECT_EQ(found.clients[1].local_path, "");
}

TEST(FileZilla, RemoteDirEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"1 0 4 home 5 alice", "/home/alice"},
      {"", ""},
      {"x 0 4 home", ""},
      {"1", "/"},
      {"1 0", "/"},
      {"1 0 8 my files 3 www", "/my files/www"},  // a segment may hold spaces
      {"1 0 3 été", "/été"},                      // characters, not bytes
      {"1 0 40 short", "/short"},                 // fewer left than announced
      {"1 0 4 home x tail", "/home"},             // stops at the first non-number
      {"1 0 99999999999999999999999 a", "/"},     // too large to be a number
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(filezilla_dir(in), out) << in;
}

TEST(FileZilla, DoctypeAndBrokenXmlAreRefused) {
  std::string xxe =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE FileZilla3 [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n"
      "<FileZilla3><Servers><Server><Host>&x;</Host></Server></Servers></FileZilla3>";
  EXPECT_EQ(error_of([&] { read_bytes(xxe); }), "FileZilla : XML illisible (DOCTYPE refusé)");
  std::string plain_doctype = "<!DOCTYPE FileZilla3>" + site_manager("<Server><Host>h</Host></Server>");
  EXPECT_EQ(error_of([&] { read_bytes(plain_doctype); }), "FileZilla : XML illisible (DOCTYPE refusé)");
  EXPECT_EQ(
      error_of([&] { read_bytes("<FileZilla3><Servers><Server></Servers>"); }).rfind("FileZilla : XML illisible (", 0),
      0u);
  // No Servers element: nothing, not an error.
  EXPECT_TRUE(read_bytes("<FileZilla3><Settings/></FileZilla3>").clients.empty());
}

TEST(FileZilla, DeeplyNestedFoldersDoNotExhaustTheStack) {
  std::string open, close;
  for (int i = 0; i < 200000; ++i) {
    open += "<Folder>f";
    close += "</Folder>";
  }
  auto found = read_bytes(site_manager(open + "<Server><Host>deep</Host></Server>" + close));
  ASSERT_EQ(found.clients.size(), 1u);
  EXPECT_EQ(found.clients[0].host, "deep");
}

TEST(FileZilla, InvalidUtf8NamesAreReplaced) {
  auto found = read_bytes(site_manager("<Server><Host>h</Host><Name>caf\xe9</Name></Server>"));
  ASSERT_EQ(found.clients.size(), 1u);
  EXPECT_EQ(found.clients[0].name, "caf\xef\xbf\xbd");
  EXPECT_NO_THROW(clients::dump_list(found.clients));
}

// ---------------------------------------------------------------- bookmarks

void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A bookmark whose data area starts at 48 and holds the path's components.
struct Bookmark {
  static constexpr uint32_t D = 48;
  std::string bytes;
  uint32_t toc = 0, array = 0;
  std::vector<uint32_t> elems;  // data offsets of the components

  explicit Bookmark(const std::vector<std::string>& parts) {
    std::string data(4, '\0');
    auto pad = [&] {
      while (data.size() % 4) data.push_back('\0');
    };
    for (const auto& p : parts) {
      elems.push_back(static_cast<uint32_t>(data.size()));
      data.append(8, '\0');
      put32(data, elems.back(), static_cast<uint32_t>(p.size()));
      put32(data, elems.back() + 4, 0x0101);
      data += p;
      pad();
    }
    array = static_cast<uint32_t>(data.size());
    data.append(8 + 4 * parts.size(), '\0');
    put32(data, array, static_cast<uint32_t>(4 * parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) put32(data, array + 8 + 4 * i, elems[i]);
    // A first table without the path, chained to a second one with it.
    uint32_t first = static_cast<uint32_t>(data.size());
    data.append(20 + 12, '\0');
    toc = static_cast<uint32_t>(data.size());
    data.append(20 + 24, '\0');
    put32(data, first + 12, toc);
    put32(data, first + 16, 1);
    put32(data, first + 20, 0x2002);
    put32(data, toc + 16, 2);
    put32(data, toc + 20, 0x1005);
    put32(data, toc + 32, 0x1004);
    put32(data, toc + 36, array);
    put32(data, 0, first);
    bytes = std::string("book") + std::string(8, '\0') + std::string(4, '\0') + std::string(D - 16, '\0') + data;
    put32(bytes, 12, D);
  }
  // Writes a word at an offset of the data area.
  Bookmark& set(uint32_t at, uint32_t v) {
    put32(bytes, D + at, v);
    return *this;
  }
};

TEST(Bookmark, ReadsThePathThroughTheTableChain) {
  EXPECT_EQ(bookmark_path(Bookmark({"Users", "me", "dev", "site é"}).bytes), "/Users/me/dev/site é");
  EXPECT_EQ(bookmark_path(Bookmark({}).bytes), "/");
}

TEST(Bookmark, HostileBlobsGiveNoPath) {
  Bookmark good({"home", "me"});
  std::vector<std::pair<const char*, std::string>> cases;
  cases.push_back({"empty", ""});
  cases.push_back({"short", good.bytes.substr(0, 15)});
  cases.push_back({"magic", "alis" + good.bytes.substr(4)});
  {
    std::string b = good.bytes;
    put32(b, 12, static_cast<uint32_t>(b.size()) + 1);
    cases.push_back({"data offset past the end", b});
    put32(b, 12, static_cast<uint32_t>(b.size()) - 3);
    cases.push_back({"data area under 4 bytes", b});
    put32(b, 12, 0xffffffff);
    cases.push_back({"data offset 2^32-1", b});
  }
  cases.push_back({"no table", Bookmark(good).set(0, 0).bytes});
  cases.push_back({"table past the end", Bookmark(good).set(0, 0xfffffff0).bytes});
  cases.push_back({"table header cut", good.bytes.substr(0, Bookmark::D + good.toc + 18)});
  cases.push_back(
      {"entry count past the end", Bookmark(good).set(good.toc + 16, 0xffffffff).set(good.toc + 32, 7).bytes});
  cases.push_back({"value offset past the end", Bookmark(good).set(good.toc + 36, 0xfffffffc).bytes});
  cases.push_back({"array length past the end", Bookmark(good).set(good.array, 0xfffffff0).bytes});
  cases.push_back({"element offset past the end", Bookmark(good).set(good.array + 8, 0xfffffffd).bytes});
  // E+8+S wraps round to a small number in 32 bits.
  cases.push_back({"component length wraps", Bookmark(good).set(good.elems[0], 0xfffffff8 - good.elems[0]).bytes});
  cases.push_back({"component length past the end", Bookmark(good).set(good.elems[1], 1000).bytes});
  {
    Bookmark b(good);
    b.bytes[Bookmark::D + b.elems[0] + 8] = '\xff';
    cases.push_back({"component not UTF-8", b.bytes});
  }
  {
    // A chain that loops on itself never reaches the path.
    Bookmark b(good);
    uint32_t first = 0;
    for (int i = 0; i < 4; ++i) first |= uint32_t(uint8_t(b.bytes[Bookmark::D + i])) << (8 * i);
    cases.push_back({"table chain loops", b.set(first + 12, first).bytes});
  }
  for (const auto& [what, blob] : cases) EXPECT_EQ(bookmark_path(blob), std::nullopt) << what;
}

TEST(Bookmark, ChainOfSixteenTablesAtMost) {
  // Sixteen tables without the key before the one with it: too far.
  for (int extra : {14, 15}) {
    Bookmark b({"a"});
    std::string& bytes = b.bytes;
    uint32_t first = static_cast<uint32_t>(bytes.size()) - Bookmark::D;
    uint32_t at = first;
    for (int i = 0; i < extra; ++i) {
      bytes.append(20, '\0');
      uint32_t next = (i + 1 == extra) ? b.toc : at + 20;
      put32(bytes, Bookmark::D + at + 12, next);
      at += 20;
    }
    // The blob's own first table leads into the extra ones.
    uint32_t own = 0;
    for (int i = 0; i < 4; ++i) own |= uint32_t(uint8_t(bytes[Bookmark::D + i])) << (8 * i);
    put32(bytes, Bookmark::D + own + 12, first);
    // own + extra + the table with the key
    auto path = bookmark_path(bytes);
    if (extra + 2 <= 16) EXPECT_EQ(path, "/a") << extra;
    else EXPECT_EQ(path, std::nullopt) << extra;
  }
}

// ---------------------------------------------------------------- Nova

// Writes Servers and Projects lists in both encodings with Python's plistlib.
const char* const kNovaWriter = R"PY(
import plistlib, struct, sys
out, folder = sys.argv[1], sys.argv[2]
UID = plistlib.UID

def archive(build):
    objs = ["$null"]
    def add(o):
        objs.append(o)
        return UID(len(objs) - 1)
    build(add)
    return {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": UID(1)}, "$objects": objs}

def servers(add):
    cls = add({"$classname": "NovaServer", "$classes": ["NovaServer", "NSObject"]})
    gcls = add({"$classname": "NovaServerGroup"})
    group = add({"$class": gcls, "name": add("Clients")})
    def server(**kw):
        d = {"$class": cls}
        for k, v in kw.items():
            d[k] = v if isinstance(v, UID) else add(v)
        return add(d)
    server(identifier="id-1", name="Shop", protocol=0x53465450, port=2222, address="shop.example",
           username="alice", remotePath="/var/www", parent=group)
    server(identifier="id-2", name="Files", protocol=0x46545020, port=0, address="ftp.example")
    server(identifier="id-3", name="Wide", protocol=0x53465450, port=70000, address="wide.example")
    server(identifier="id-4", name="Dav", protocol=0x57454244, port=80, address="dav.example")
    server(name="Anonymous", protocol=0x53465450, address=UID(0), username="$null")
    server(identifier="id-6", name="Past", protocol=UID(9999), address="x")

def bookmark(parts):
    data = bytearray(4)
    elems = []
    for p in parts:
        b = p.encode()
        elems.append(len(data))
        data += struct.pack("<II", len(b), 0x0101) + b
        while len(data) % 4: data += b"\0"
    arr = len(data)
    data += struct.pack("<II", 4 * len(elems), 0x0601) + b"".join(struct.pack("<I", e) for e in elems)
    toc = len(data)
    data += struct.pack("<IIIII", 0, 0xfffffffe, 1, 0, 1) + struct.pack("<III", 0x1004, arr, 0)
    data[0:4] = struct.pack("<I", toc)
    return b"book" + bytes(8) + struct.pack("<I", 48) + bytes(32) + bytes(data)

def projects(add):
    cls = add({"$classname": "NovaProjectLocalItem"})
    gcls = add({"$classname": "NovaProjectGroup"})
    group = add({"$class": gcls, "name": add("Work")})
    parts = folder.strip("/").split("/")
    add({"$class": cls, "bookmarkData": add(bookmark(parts)), "projectName": add("My site"), "parent": group})
    add({"$class": cls, "bookmarkData": add(bookmark(parts))})
    add({"$class": cls, "bookmarkData": add(bookmark(parts + ["missing"])), "projectName": add("Gone")})
    add({"$class": cls, "bookmarkData": add(b"book-but-too-short")})
    add({"$class": cls, "bookmarkData": add("not data")})

# The XML encoding spells a reference as a dictionary {"CF$UID": n}.
def xml_form(v):
    if isinstance(v, UID): return {"CF$UID": v.data}
    if isinstance(v, dict): return {k: xml_form(x) for k, x in v.items()}
    if isinstance(v, list): return [xml_form(x) for x in v]
    return v

for name, build in (("servers", servers), ("projects", projects)):
    doc = archive(build)
    with open(f"{out}/{name}.bplist", "wb") as f: plistlib.dump(doc, f, fmt=plistlib.FMT_BINARY)
    with open(f"{out}/{name}.xml", "wb") as f: plistlib.dump(xml_form(doc), f, fmt=plistlib.FMT_XML)
# Hand-made binary lists: object i is an array of references (one byte per
# offset would not do: four-byte offsets and references).
def bplist(objects, top=0):
    body = bytearray(b"bplist00")
    offsets = []
    for refs in objects:
        offsets.append(len(body))
        body += bytes([0xA0 | len(refs)]) + b"".join(struct.pack(">I", r) for r in refs)
    table = len(body)
    for o in offsets: body += struct.pack(">I", o)
    body += bytes(6) + bytes([4, 4]) + struct.pack(">QQQ", len(objects), top, table)
    return bytes(body)

N = 100000
with open(f"{out}/deep.bplist", "wb") as f: f.write(bplist([[i + 1] for i in range(N - 1)] + [[]]))
with open(f"{out}/deep.xml", "w") as f:
    f.write('<?xml version="1.0"?><plist version="1.0">' + "<array>" * N + "</array>" * N + "</plist>")
# Sixty objects that each refer twice to the next: 2^60 nodes once expanded.
with open(f"{out}/dag.bplist", "wb") as f: f.write(bplist([[i + 1, i + 1] for i in range(59)] + [[]]))
with open(f"{out}/loop.bplist", "wb") as f: f.write(bplist([[1], [0]]))
with open(f"{out}/noobjects.bplist", "wb") as f: plistlib.dump({"a": 1}, f, fmt=plistlib.FMT_BINARY)
with open(f"{out}/array.xml", "wb") as f: plistlib.dump([1, 2], f, fmt=plistlib.FMT_XML)
with open(f"{out}/latin.xml", "wb") as f:
    f.write(plistlib.dumps(xml_form(archive(servers)), fmt=plistlib.FMT_XML).replace(b"Shop", b"Sh\xf6p"))
)PY";

class Nova : public ::testing::Test {
 protected:
  static TempDir* dir;
  static TempDir* folder;
  static void SetUpTestSuite() {
    dir = new TempDir();
    folder = new TempDir();
    test::write_file(*dir / "writer.py", kNovaWriter);
    std::string out;
    ASSERT_EQ(
        test::sh("python3 '" + *dir / "writer.py" + "' '" + dir->path() + "' '" + folder->path() + "' 2>&1", &out), 0)
        << out;
  }
  static void TearDownTestSuite() {
    delete dir;
    delete folder;
  }
  static import::Found read(const std::string& name) { return import::read_file(*dir / name); }
};
TempDir* Nova::dir = nullptr;
TempDir* Nova::folder = nullptr;

TEST_F(Nova, ServersInBothEncodings) {
  for (const char* file : {"servers.bplist", "servers.xml"}) {
    auto found = read(file);
    EXPECT_TRUE(found.passwords.empty());
    ASSERT_EQ(found.clients.size(), 4u) << file;
    const auto& shop = found.clients[0];
    EXPECT_EQ(shop.id, "id-1");
    EXPECT_EQ(shop.name, "Shop");
    EXPECT_EQ(shop.group, "Clients");
    EXPECT_EQ(shop.protocol, "sftp");
    EXPECT_EQ(shop.host, "shop.example");
    EXPECT_EQ(shop.port, 2222);
    EXPECT_EQ(shop.user, "alice");
    EXPECT_EQ(shop.path, "/var/www");
    EXPECT_EQ(shop.key_file, std::nullopt);
    EXPECT_EQ(shop.source, "nova");
    EXPECT_EQ(found.clients[1].protocol, "ftp");
    EXPECT_EQ(found.clients[1].port, 21);  // 0: the protocol's default
    EXPECT_EQ(found.clients[1].group, "");
    EXPECT_EQ(found.clients[2].name, "Wide");
    EXPECT_EQ(found.clients[2].port, 22);  // 70000 is not wrapped to 4464
    // No identifier, a "$null" user and a reference to "$null".
    EXPECT_EQ(found.clients[3].id, "");
    EXPECT_EQ(found.clients[3].name, "Anonymous");
    EXPECT_EQ(found.clients[3].host, "");
    EXPECT_EQ(found.clients[3].user, "");
  }
}

TEST_F(Nova, ProjectFoldersFromBookmarks) {
  for (const char* file : {"projects.bplist", "projects.xml"}) {
    auto found = read(file);
    ASSERT_EQ(found.clients.size(), 2u) << file;
    const auto& named = found.clients[0];
    EXPECT_EQ(named.id, "dossier:" + folder->path());
    EXPECT_EQ(named.name, "My site");
    EXPECT_EQ(named.group, "Work");
    EXPECT_EQ(named.protocol, "");
    EXPECT_EQ(named.local_path, folder->path());
    EXPECT_EQ(named.port, 0);
    EXPECT_EQ(named.source, "nova");
    EXPECT_EQ(found.clients[1].name, folder->path().substr(folder->path().rfind('/') + 1));
  }
}

TEST_F(Nova, BadListsAreRefused) {
  EXPECT_EQ(error_of([] { read("noobjects.bplist"); }), "Format Nova inattendu");
  EXPECT_EQ(error_of([] { read("array.xml"); }), "Format Nova inattendu");
  std::string broken = test::read_file(*dir / "servers.bplist");
  broken.resize(broken.size() / 2);
  EXPECT_EQ(error_of([&] { read_bytes(broken); }), "Liste de propriétés illisible");
  EXPECT_EQ(error_of([] { read_bytes("bplist00garbage-garbage-garbage-garbage"); }), "Liste de propriétés illisible");
  // A byte-order mark before the declaration: not taken for a property list.
  std::string bom = "\xef\xbb\xbf" + test::read_file(*dir / "servers.xml");
  EXPECT_EQ(error_of([&] { read_bytes(bom); }), kUnknown);
}

TEST_F(Nova, NestingLoopsAndExpansionAreRefusedUnread) {
  // Each of these crashes or exhausts the property-list reader when handed to it.
  for (const char* file : {"deep.bplist", "deep.xml", "dag.bplist", "loop.bplist"})
    EXPECT_EQ(error_of([&] { read(file); }), "Liste de propriétés illisible") << file;
}

TEST_F(Nova, InvalidUtf8TextIsReplaced) {
  auto found = read("latin.xml");
  ASSERT_FALSE(found.clients.empty());
  EXPECT_EQ(found.clients[0].name, "Sh\xef\xbf\xbdp");
  EXPECT_NO_THROW(clients::dump_list(found.clients));
}

TEST_F(Nova, HostileBinaryListsDoNotCrash) {
  // Every prefix and a spread of single-byte changes of a real list: each
  // reads, or fails with the reader's text.
  std::string good = test::read_file(*dir / "servers.bplist");
  for (size_t n = 8; n < good.size(); n += 7) {
    try {
      read_bytes(good.substr(0, n));
    } catch (const Error&) {
    }
  }
  for (size_t i = 8; i < good.size(); ++i) {
    for (unsigned char v : {0x00, 0x7f, 0xff}) {
      std::string b = good;
      b[i] = static_cast<char>(v);
      try {
        read_bytes(b);
      } catch (const Error&) {
      }
    }
  }
}

// ---------------------------------------------------------------- detection, own list, OpenSSH

TEST(Detection, OwnList) {
  std::string list = R"(  [{"id": "a", "name": "A", "port": 22, "extra": 1}])";
  auto found = read_bytes(list);
  ASSERT_EQ(found.clients.size(), 1u);
  EXPECT_EQ(found.clients[0].id, "a");
  EXPECT_EQ(error_of([] { read_bytes(R"([{"id": "a", "name": "A"}])"); }).rfind("Liste Velmor illisible : ", 0), 0u);
  EXPECT_EQ(error_of([] {
              read_bytes(R"([{"id": "a", "name": "A", "port": 70000}])");
            }).rfind("Liste Velmor illisible : ", 0),
            0u);
  EXPECT_TRUE(read_bytes("[]").clients.empty());
}

TEST(Detection, UnknownFormats) {
  for (const char* text : {"", "   \n", "just some notes\n", "Host *\n  User root\n", "{\"id\": 1}"})
    EXPECT_EQ(error_of([&] { read_bytes(text); }), kUnknown) << text;
}

TEST(Detection, OpenSshConfiguration) {
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", "/home/u", 1);
  auto found = read_bytes(
      "Host *\n  User root\nHost web\n  HostName 10.0.0.5\n"
      "Host a b\nPort 2222\nIdentityFile ~/.ssh/id_work\nIdentityFile ~/.ssh/other\n"
      "Host q\n HostName=example\nHost r\n HostName = example\nHost s\n HostName \"example\"\n"
      "Host t\n HOSTNAME \" spaced \"\n Port nope\nMatch all\n User late\n");
  setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(found.clients.size(), 7u);
  EXPECT_EQ(found.clients[0].name, "web");
  EXPECT_EQ(found.clients[0].host, "10.0.0.5");
  EXPECT_EQ(found.clients[0].user, "");  // settings under a pattern reach nobody
  EXPECT_EQ(found.clients[1].port, 2222);
  EXPECT_EQ(found.clients[2].port, 2222);
  EXPECT_EQ(found.clients[2].key_file, std::optional<std::string>("/home/u/.ssh/id_work"));
  for (int i : {3, 4, 5}) EXPECT_EQ(found.clients[i].host, "example") << i;
  EXPECT_EQ(found.clients[6].host, " spaced ");  // only the quotes go
  EXPECT_EQ(found.clients[6].port, 22);
  EXPECT_EQ(found.clients[6].user, "");  // after Match
}

TEST(Detection, SshHostsNeedsUtf8WhileAnImportReplaces) {
  TempDir home;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.path().c_str(), 1);
  ASSERT_EQ(test::sh("mkdir -p '" + home / ".ssh" + "'"), 0);
  test::write_file(home / ".ssh/config", "Host caf\xe9\n HostName h\n");
  EXPECT_TRUE(import::ssh_hosts().empty());
  auto found = import::read_file(home / ".ssh/config");
  setenv("HOME", saved.c_str(), 1);
  ASSERT_EQ(found.clients.size(), 1u);
  EXPECT_EQ(found.clients[0].name, "caf\xef\xbf\xbd");
}

TEST(Detection, FilesThatCannotBeRead) {
  TempDir tmp;
  EXPECT_EQ(error_of([&] { import::read_file(tmp / "missing"); }), "No such file or directory");
  EXPECT_EQ(error_of([&] { import::read_file(tmp.path()); }), "Is a directory");
  // Over the cap: refused before anything is parsed.
  {
    std::string big(import::kMaxImportBytes + 1, ' ');
    big[0] = '[';
    test::write_file(tmp / "big.json", big);
  }
  EXPECT_EQ(error_of([&] { import::read_file(tmp / "big.json"); }).rfind("Fichier trop gros pour un import : ", 0), 0u);
  ASSERT_EQ(test::sh("mkfifo '" + tmp / "pipe" + "'"), 0);
  EXPECT_EQ(error_of([&] { import::read_file(tmp / "pipe"); }), "Ce n'est pas un fichier ordinaire.");
}

}  // namespace

// What the import dialog reads: the keys and their order.
TEST(Records, SourceAndResultTexts) {
  EXPECT_EQ(Json(import::Source{"FileZilla", "/h/.config/filezilla/sitemanager.xml", 2}).dump(),
            R"({"label":"FileZilla","path":"/h/.config/filezilla/sitemanager.xml","count":2})");
  clients::Client c;
  c.id = "a";
  c.name = "A";
  c.port = 22;
  EXPECT_EQ(Json(import::ImportResult{1, {c}}).dump(),
            R"({"imported":1,"clients":[{"id":"a","name":"A","group":"","protocol":"","host":"","port":22,"user":"",)"
            R"("path":"","key_file":null,"local_path":"","source":"","ftp_tls":""}]})");
}
