#!/usr/bin/env python3
"""Generates the OPC UA structures and status code table of lib/opcua.

Reads the OPC Foundation schema files (Opc.Ua.Types.bsd, NodeIds.csv, StatusCode.csv) and the
list of structures the client uses (structures.txt, next to this script), and writes:

  types.h, types.cpp         plain structs, enumerations, encode/decode, binary encoding ids
  status_codes.h, .cpp       named status code constants and the status text table

Usage: generate.py [--data DIR] [--out DIR]
  --data  folder holding the three schema files (default: schema/ next to this script)
  --out   output folder (default: lib/opcua/generated next to this script)

The output is deterministic, so tests/e2e/opcua_generated_test.py can regenerate it into a
temporary folder and compare it with the committed files.
"""

import argparse
import csv
import os
import re
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
NS = {"opc": "http://opcfoundation.org/BinarySchema/"}

# Schema types that map to the hand-written built-in types (lib/opcua/types.h).
BUILTIN = {
    "opc:Boolean": "bool",
    "opc:SByte": "int8_t",
    "opc:Byte": "uint8_t",
    "opc:Int16": "int16_t",
    "opc:UInt16": "uint16_t",
    "opc:Int32": "int32_t",
    "opc:UInt32": "uint32_t",
    "opc:Int64": "int64_t",
    "opc:UInt64": "uint64_t",
    "opc:Float": "float",
    "opc:Double": "double",
    "opc:String": "String",
    "opc:CharArray": "String",
    "opc:DateTime": "DateTime",
    "opc:Guid": "Guid",
    "opc:ByteString": "ByteString",
    "ua:XmlElement": "XmlElement",
    "ua:NodeId": "NodeId",
    "ua:ExpandedNodeId": "ExpandedNodeId",
    "ua:StatusCode": "StatusCode",
    "ua:QualifiedName": "QualifiedName",
    "ua:LocalizedText": "LocalizedText",
    "ua:ExtensionObject": "ExtensionObject",
    "ua:DataValue": "DataValue",
    "ua:Variant": "Variant",
    "ua:DiagnosticInfo": "DiagnosticInfo",
}

# Initialisms written in capitals in the status names, as whole CamelCase words.
INITIALISMS = {"Id": "ID", "Tcp": "TCP", "Uri": "URI", "Url": "URL"}


def licence_header(path):
    """The OPC Foundation licence block of a schema file, as C++ comment lines."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find("Copyright")
    end = text.find("-->", start)
    if start < 0:
        return []
    lines = text[start:end].rstrip().splitlines()
    out = []
    for line in lines:
        line = line.rstrip()
        if line.startswith(" *"):
            line = line[2:]
        elif line.startswith("*"):
            line = line[1:]
        out.append(("//" + line).rstrip())
    return out


def lower_camel(name):
    # "ServerURI" -> "serverURI", "IdType" -> "idType"
    return name[0].lower() + name[1:]


class Schema:
    def __init__(self, bsd_path):
        root = ET.parse(bsd_path).getroot()
        self.structs = {}
        self.enums = {}
        for node in root:
            tag = node.tag.split("}")[1]
            name = node.get("Name")
            if tag == "StructuredType":
                fields = []
                for f in node.findall("opc:Field", NS):
                    fields.append(
                        {
                            "name": f.get("Name"),
                            "type": f.get("TypeName"),
                            "length": f.get("LengthField"),
                            "switch": f.get("SwitchField"),
                        }
                    )
                self.structs[name] = fields
            elif tag == "EnumeratedType":
                values = [
                    (v.get("Name"), int(v.get("Value")))
                    for v in node.findall("opc:EnumeratedValue", NS)
                ]
                self.enums[name] = (int(node.get("LengthInBits")), values)


def read_node_ids(path):
    ids = {}
    with open(path, encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) >= 2 and row[0].endswith("_Encoding_DefaultBinary"):
                ids[row[0][: -len("_Encoding_DefaultBinary")]] = int(row[1])
    return ids


def closure(schema, roots):
    """Structures and enumerations reachable from roots, structures in dependency order."""
    order, enums, seen = [], set(), set()

    def visit(name):
        if name in seen:
            return
        if name in schema.enums:
            seen.add(name)
            enums.add(name)
            return
        if name not in schema.structs:
            sys.exit("generate.py: unknown type %s" % name)
        seen.add(name)
        for field in schema.structs[name]:
            if field["switch"]:
                sys.exit("generate.py: optional fields are not supported (%s)" % name)
            t = field["type"]
            if t.startswith("tns:"):
                visit(t[4:])
            elif t not in BUILTIN:
                sys.exit("generate.py: %s.%s has unsupported type %s" % (name, field["name"], t))
        order.append(name)

    for r in roots:
        visit(r)
    return order, sorted(enums)


def cpp_type(t):
    return BUILTIN[t] if t in BUILTIN else t[4:]


# Fewest bytes each built-in type takes on the wire.
MIN_WIRE = {
    "bool": 1, "int8_t": 1, "uint8_t": 1, "int16_t": 2, "uint16_t": 2, "int32_t": 4,
    "uint32_t": 4, "int64_t": 8, "uint64_t": 8, "float": 4, "double": 8, "String": 4,
    "DateTime": 8, "Guid": 16, "ByteString": 4, "XmlElement": 4, "NodeId": 2,
    "ExpandedNodeId": 2, "StatusCode": 4, "QualifiedName": 6, "LocalizedText": 1,
    "ExtensionObject": 3, "DataValue": 1, "Variant": 1, "DiagnosticInfo": 1,
}


def min_wire_size(schema, name):
    total = 0
    for _, t, arr in members(schema, name):
        if arr:
            total += 4
        elif t in schema.enums:
            total += 4
        elif t in MIN_WIRE:
            total += MIN_WIRE[t]
        else:
            total += min_wire_size(schema, t)
    return total


def members(schema, name):
    """(c++ member name, c++ type, is_array) of a structure, length fields folded in."""
    fields = schema.structs[name]
    length_fields = {f["length"] for f in fields if f["length"]}
    out = []
    for f in fields:
        if f["name"] in length_fields:
            continue
        out.append((lower_camel(f["name"]), cpp_type(f["type"]), bool(f["length"])))
    return out


def generate_types(schema, ids, roots, licence):
    structs, enums = closure(schema, roots)
    h = []
    h += ["// Generated by lib/opcua/gen/generate.py from Opc.Ua.Types.bsd, NodeIds.csv and",
          "// lib/opcua/gen/structures.txt. Do not edit; run the generator.",
          "//"]
    h += ["// The structure and enumeration definitions are derived from:"] + licence
    h += ["",
          "// The OPC UA structures the client sends and receives, as plain structs with their",
          "// binary encoding ids (kBinaryEncodingId) and encode/decode overloads that join those",
          "// of lib/opcua/codec.h. Plain values: copy freely, share only const.",
          "#pragma once",
          "",
          "#include <cstddef>",
          "#include <cstdint>",
          "#include <vector>",
          "",
          '#include "lib/opcua/codec.h"',
          "#include \"lib/opcua/types.h\"",
          "",
          "namespace opcua {",
          ""]
    for e in enums:
        bits, values = schema.enums[e]
        if bits != 32:
            sys.exit("generate.py: enumeration %s is not 32 bits" % e)
        h.append("enum class %s : int32_t {" % e)
        for n, v in values:
            h.append("  %s = %d," % (n, v))
        h.append("};")
        h.append("inline void decode(Reader& r, %s& v) { v = static_cast<%s>(r.readI32()); }"
                 % (e, e))
        h.append("inline void encode(Writer& w, %s v) { w.writeI32(static_cast<int32_t>(v)); }"
                 % e)
        h.append("")
    for s in structs:
        h.append("struct %s {" % s)
        if s in ids:
            h.append("  static constexpr uint32_t kBinaryEncodingId = %d;" % ids[s])
        h.append('  static constexpr const char* kName = "%s";' % s)
        h.append("  static constexpr size_t kMinWireSize = %d;" % max(1, min_wire_size(schema, s)))
        for m, t, arr in members(schema, s):
            if arr:
                h.append("  std::vector<%s> %s;" % (t, m))
            elif t in schema.enums:
                h.append("  %s %s{};" % (t, m))
            elif t == "bool":
                h.append("  bool %s = false;" % m)
            elif t in ("int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t",
                       "uint32_t", "int64_t", "uint64_t", "float", "double"):
                h.append("  %s %s = 0;" % (t, m))
            else:
                h.append("  %s %s;" % (t, m))
        h.append("};")
        h.append("void decode(Reader& r, %s& v);" % s)
        h.append("void encode(Writer& w, const %s& v);" % s)
        h.append("")
    responses = [s for s in structs if s.endswith("Response") or s == "ServiceFault"]
    h.append("// The responses the client decodes: X(Type) for each.")
    h.append("#define OPCUA_RESPONSE_TYPES(X) \\")
    for i, s in enumerate(responses):
        h.append("  X(%s)%s" % (s, " \\" if i + 1 < len(responses) else ""))
    h += ["", "}  // namespace opcua", ""]

    c = ["// Generated by lib/opcua/gen/generate.py. Do not edit; run the generator.",
         '#include "lib/opcua/generated/types.h"',
         "",
         "#include <memory>",
         "",
         "namespace opcua {",
         ""]
    for s in structs:
        ms = members(schema, s)
        c.append("void decode(Reader& r, %s& v) {" % s)
        if not ms:
            c.append("  (void)r;")
            c.append("  (void)v;")
        for m, _, _ in ms:
            c.append("  decode(r, v.%s);" % m)
        c.append("}")
        c.append("")
        c.append("void encode(Writer& w, const %s& v) {" % s)
        if not ms:
            c.append("  (void)w;")
            c.append("  (void)v;")
        for m, _, _ in ms:
            c.append("  encode(w, v.%s);" % m)
        c.append("}")
        c.append("")
    c.append("namespace detail {")
    c.append("")
    c.append("namespace {")
    c.append("template <class T>")
    c.append("std::shared_ptr<const void> decodeBody(Reader& r) {")
    c.append("  auto v = std::make_shared<T>();")
    c.append("  decode(r, *v);")
    c.append("  return v;")
    c.append("}")
    c.append("}  // namespace")
    c.append("")
    c.append("std::shared_ptr<const void> decodeExtensionBody(uint32_t encodingId, Reader& r) {")
    c.append("  switch (encodingId) {")
    for s in structs:
        if s in ids:
            c.append("    case %s::kBinaryEncodingId:" % s)
            c.append("      return decodeBody<%s>(r);" % s)
    c.append("    default:")
    c.append("      return nullptr;")
    c.append("  }")
    c.append("}")
    c.append("")
    c.append("bool encodeExtensionBody(uint32_t encodingId, const void* value, Writer& w) {")
    c.append("  switch (encodingId) {")
    for s in structs:
        if s in ids:
            c.append("    case %s::kBinaryEncodingId:" % s)
            c.append("      encode(w, *static_cast<const %s*>(value));" % s)
            c.append("      return true;")
    c.append("    default:")
    c.append("      return false;")
    c.append("  }")
    c.append("}")
    c.append("")
    c.append("}  // namespace detail")
    c.append("")
    c.append("}  // namespace opcua")
    c.append("")
    return "\n".join(h), "\n".join(c)


def status_symbol(name):
    words = re.findall(r"[A-Z][a-z0-9]*|[a-z0-9]+", name)
    return "Status" + "".join(INITIALISMS.get(w, w) for w in words)


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def generate_status(path, licence):
    rows = []
    with open(path, encoding="utf-8") as f:
        for row in csv.reader(f):
            if len(row) < 3 or not row[1].startswith("0x"):
                continue
            rows.append((row[0], int(row[1], 16), row[2]))
    rows.sort(key=lambda r: r[1])
    h = ["// Generated by lib/opcua/gen/generate.py from StatusCode.csv. Do not edit; run the",
         "// generator.",
         "//",
         "// The status code values are taken from:"] + licence
    h += ["",
          "// Named OPC UA status codes (status::BadTimeout and so on).",
          "#pragma once",
          "",
          "#include <cstdint>",
          "",
          "namespace opcua::status {",
          ""]
    for name, value, _ in sorted(rows, key=lambda r: r[1]):
        h.append("inline constexpr uint32_t %s = 0x%08X;" % (name, value))
    h += ["", "}  // namespace opcua::status", ""]
    c = ["// Generated by lib/opcua/gen/generate.py from StatusCode.csv. Do not edit; run the",
         "// generator.",
         "//",
         "// The descriptions are taken from:"] + licence
    c += ["",
          '#include "lib/opcua/status.h"',
          "",
          "#include <algorithm>",
          "",
          "namespace opcua {",
          "",
          "namespace {",
          "struct Entry {",
          "  uint32_t code;",
          "  const char* description;",
          "  const char* symbol;",
          "};",
          "",
          "// Sorted by code.",
          "constexpr Entry kStatusTable[] = {"]
    for name, value, desc in rows:
        c.append("    {0x%08X, %s, %s}," % (value, c_string(desc), c_string(status_symbol(name))))
    c += ["};",
          "}  // namespace",
          "",
          "bool statusLookup(uint32_t code, const char** description, const char** symbol) {",
          "  auto it = std::lower_bound(std::begin(kStatusTable), std::end(kStatusTable), code,",
          "                             [](const Entry& e, uint32_t c) { return e.code < c; });",
          "  if (it == std::end(kStatusTable) || it->code != code) return false;",
          "  *description = it->description;",
          "  *symbol = it->symbol;",
          "  return true;",
          "}",
          "",
          "}  // namespace opcua",
          ""]
    return "\n".join(h), "\n".join(c)


def main():
    repo = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
    default_data = os.path.join(HERE, "schema")
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", default=default_data)
    p.add_argument("--out", default=os.path.join(repo, "lib", "opcua", "generated"))
    a = p.parse_args()

    bsd = os.path.join(a.data, "Opc.Ua.Types.bsd")
    schema = Schema(bsd)
    ids = read_node_ids(os.path.join(a.data, "NodeIds.csv"))
    with open(os.path.join(HERE, "structures.txt"), encoding="utf-8") as f:
        roots = [l.split("#")[0].strip() for l in f]
    roots = [r for r in roots if r]

    types_h, types_cpp = generate_types(schema, ids, roots, licence_header(bsd))
    status_h, status_cpp = generate_status(os.path.join(a.data, "StatusCode.csv"),
                                           licence_header(bsd))
    os.makedirs(a.out, exist_ok=True)
    for name, text in (("types.h", types_h), ("types.cpp", types_cpp),
                       ("status_codes.h", status_h), ("status_codes.cpp", status_cpp)):
        with open(os.path.join(a.out, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
