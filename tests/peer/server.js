#!/usr/bin/env node
// OPC UA test peer for gantrel's end-to-end tests and demo: a node-opcua server with every
// security policy, a fixed address space in its own namespace (ns=1), and a small HTTP control
// interface on loopback to change values, read session statistics and cut connections.
// The contract (CLI, endpoints, nodes, control calls) is in README.md beside this file.
"use strict";

const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");

const opcua = require("./node_opcua");
const {
  OPCUAServer, OPCUACertificateManager, DataType, DataValue, Variant, VariantArrayType,
  StatusCodes, ConstantStatusCode, MessageSecurityMode, SecurityPolicy, ServerSecureChannelLayer,
} = opcua;

const usage = `usage: node server.js [--port P] [--control-port C] --pki DIR [--demo]
                      [--bulk N] [--bulk-interval MS] [--explicit-null]
                      [--max-session-timeout MS] [--idle-timeout MS]
                      [--max-items-per-call N] [--max-items-per-subscription N]
                      [--max-subscriptions N] [--no-anonymous POLICY:MODE]...
                      [--user NAME:PASSWORD]...
                      [--plant N] [--max-references-per-node N]
                      [--max-nodes-per-browse N] [--max-nodes-per-read N]
                      [--max-publish-requests N] [--min-publishing-interval MS]
                      [--max-notifications-per-publish N]
  --port P            OPC UA port on 127.0.0.1 (0 = any free port, the default)
  --control-port C    HTTP control port on 127.0.0.1 (0 = any free port, the default)
  --pki DIR           folder for the server's certificate, key and trust lists (created)
  --demo              add the plant-like demo tags (ns=1;s=Demo.*)
  --bulk N            add N Double variables ns=1;s=Bulk.0 .. Bulk.N-1
  --bulk-interval MS  change every Bulk variable each MS milliseconds (default 100; 0 = never)
  --explicit-null     send a Null value as a Variant of type 0 instead of leaving it out
  --max-session-timeout MS  revise every requested session time-out down to at most MS
  --idle-timeout MS   close a connection that sends nothing for MS ms (default 180000, min 2000)
  --max-items-per-call N  MaxMonitoredItemsPerCall (default node-opcua's 10000; 0 = none)
  --max-items-per-subscription N  MaxMonitoredItemsPerSubscription (default 1000000)
  --max-subscriptions N   subscriptions per session (default node-opcua's 10)
  --no-anonymous POLICY:MODE  the endpoint with that policy and mode (e.g. Basic256Sha256:Sign,
                      None:None) offers no anonymous login; may be repeated
  --user NAME:PASSWORD  a user that may log in with that password (the first ":" ends the
                      name); may be repeated. Any other user name login is refused
  --plant N           add a plant of N units (10 variables each) below Objects/Plant
  --max-references-per-node N  answer each Browse with at most N references per node
  --max-nodes-per-browse N  MaxNodesPerBrowse (default node-opcua's 10000; 0 = none)
  --max-nodes-per-read N    MaxNodesPerRead (default node-opcua's 10000; 0 = none)
  --max-publish-requests N  Publish requests queued per session (default node-opcua's 100); one
                      more refuses the oldest with BadTooManyPublishRequests
  --min-publishing-interval MS  the fastest publishing interval granted (default node-opcua's 50)
  --max-notifications-per-publish N  notifications per Publish response at most (default
                      node-opcua's 1000)
Prints one line "ready {json}" on stdout once both ports listen.`;

function parseArgs(argv) {
  const o = { port: 0, controlPort: 0, pki: "", demo: false, bulk: 0, bulkInterval: 100,
    explicitNull: false, maxSessionTimeout: 0, idleTimeout: 0, maxItemsPerCall: undefined,
    maxItemsPerSubscription: 1000000, maxSubscriptions: undefined, noAnonymous: [] };
  Object.assign(o, { plant: 0, maxReferencesPerNode: 0, maxNodesPerBrowse: undefined,
    maxNodesPerRead: undefined });
  // A PLC's publish limits (see applyPublishLimits).
  Object.assign(o, { maxPublishRequests: 0, minPublishingInterval: 0,
    maxNotificationsPerPublish: 0 });
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`missing value for ${a}`);
      return argv[++i];
    };
    const int = (t) => {
      if (!/^\d+$/.test(t)) throw new Error(`bad number for ${a}: ${t}`);
      return Number(t);
    };
    switch (a) {
      case "--port": o.port = int(next()); break;
      case "--control-port": o.controlPort = int(next()); break;
      case "--pki": o.pki = next(); break;
      case "--demo": o.demo = true; break;
      case "--bulk": o.bulk = int(next()); break;
      case "--bulk-interval": o.bulkInterval = int(next()); break;
      case "--explicit-null": o.explicitNull = true; break;
      case "--max-session-timeout": o.maxSessionTimeout = int(next()); break;
      case "--idle-timeout": o.idleTimeout = int(next()); break;
      case "--max-items-per-call": o.maxItemsPerCall = int(next()); break;
      case "--max-items-per-subscription": o.maxItemsPerSubscription = int(next()); break;
      case "--max-subscriptions": o.maxSubscriptions = int(next()); break;
      case "--no-anonymous": {
        const t = next();
        if (!/^[A-Za-z0-9_]+:(None|Sign|SignAndEncrypt)$/.test(t)) {
          throw new Error(`bad endpoint for ${a}: ${t} (POLICY:MODE)`);
        }
        o.noAnonymous.push(t);
        break;
      }
      case "--user": {
        const t = next();
        const at = t.indexOf(":");
        if (at <= 0) throw new Error(`bad user for ${a}: ${t} (NAME:PASSWORD)`);
        (o.users ??= new Map()).set(t.slice(0, at), t.slice(at + 1));
        break;
      }
      case "--plant": o.plant = int(next()); break;
      case "--max-references-per-node": o.maxReferencesPerNode = int(next()); break;
      case "--max-nodes-per-browse": o.maxNodesPerBrowse = int(next()); break;
      case "--max-nodes-per-read": o.maxNodesPerRead = int(next()); break;
      case "--max-publish-requests": o.maxPublishRequests = int(next()); break;
      case "--min-publishing-interval": o.minPublishingInterval = int(next()); break;
      case "--max-notifications-per-publish": o.maxNotificationsPerPublish = int(next()); break;
      case "-h": case "--help": process.stdout.write(usage + "\n"); process.exit(0); break;
      default: throw new Error(`unknown argument ${a}`);
    }
  }
  if (!o.pki) throw new Error("--pki DIR is required");
  return o;
}

// ---------------------------------------------------------------------------------------------
// Wire-level switch: node-opcua leaves the value out of a DataValue whose variant is Null. With
// explicitNull it is sent as a present Variant with type id 0, the other form a server may use.
let explicitNull = false;
{
  // Encoders of the generated types call this module's export at each use, so replacing the
  // export reaches every DataValue on the wire (MonitoredItemNotification, ReadResponse...).
  const mod = require(path.join(__dirname, "node_modules", "node-opcua-data-value", "dist",
    "datavalue.js"));
  const encode = mod.encodeDataValue;
  const nullVariant = { dataType: -1, encode: (stream) => stream.writeUInt8(0) };
  mod.encodeDataValue = function (dataValue, stream) {
    if (explicitNull && dataValue.value && dataValue.value.dataType === DataType.Null) {
      const saved = dataValue.value;
      dataValue.value = nullVariant;
      try {
        encode(dataValue, stream);
      } finally {
        dataValue.value = saved;
      }
      return;
    }
    encode(dataValue, stream);
  };
  DataValue.prototype.encode = function (stream) {
    mod.encodeDataValue(this, stream);
  };
}

// Trust any client certificate: the peer tests the client's security, not its certificate
// hygiene (key usage, validity dates, URI). The client may send whatever certificate it has.
ServerSecureChannelLayer.prototype.checkCertificate = async function () {
  return StatusCodes.Good;
};

// ---------------------------------------------------------------------------------------------
// A PLC's publish limits, as node-opcua's class-wide settings (0 keeps node-opcua's own). They
// must be set before the first session and subscription are made.
function applyPublishLimits(o) {
  if (o.maxPublishRequests) opcua.ServerSession.maxPublishRequestInQueue = o.maxPublishRequests;
  if (o.minPublishingInterval) {
    opcua.Subscription.minimumPublishingInterval = o.minPublishingInterval;
  }
  if (o.maxNotificationsPerPublish) {
    opcua.Subscription.maxNotificationPerPublishHighLimit = o.maxNotificationsPerPublish;
  }
}

// ---------------------------------------------------------------------------------------------
// JSON -> OPC UA values.

function int64Parts(v, signed) {
  let b;
  try {
    b = BigInt(typeof v === "number" ? Math.trunc(v) : String(v));
  } catch (e) {
    throw new Error(`not an integer: ${v}`);
  }
  const lo = signed ? -(1n << 63n) : 0n;
  const hi = signed ? (1n << 63n) - 1n : (1n << 64n) - 1n;
  if (b < lo || b > hi) throw new Error(`out of range: ${v}`);
  const u = BigInt.asUintN(64, b);
  return [Number(u >> 32n), Number(u & 0xffffffffn)];
}

function number(v) {
  if (typeof v === "number") return v;
  if (v === "NaN") return NaN;
  if (v === "Infinity" || v === "+Inf" || v === "+Infinity") return Infinity;
  if (v === "-Infinity" || v === "-Inf") return -Infinity;
  if (typeof v === "string" && v.trim() !== "" && !Number.isNaN(Number(v))) return Number(v);
  throw new Error(`not a number: ${JSON.stringify(v)}`);
}

const intRanges = {
  SByte: [-128, 127], Byte: [0, 255], Int16: [-32768, 32767], UInt16: [0, 65535],
  Int32: [-2147483648, 2147483647], UInt32: [0, 4294967295],
};

function statusCode(v) {
  if (typeof v === "string" && !/^(0x)?[0-9a-f]+$/i.test(v)) {
    const sc = StatusCodes[v];
    if (!sc) throw new Error(`unknown status code name ${v}`);
    return sc;
  }
  const n = typeof v === "string" ? Number(v.startsWith("0x") || v.startsWith("0X") ? v : v) : v;
  if (!Number.isInteger(n) || n < 0 || n > 0xffffffff) throw new Error(`bad status code ${v}`);
  for (const name of Object.keys(StatusCodes)) {
    const sc = StatusCodes[name];
    if (sc && typeof sc === "object" && sc.value === n) return sc;
  }
  return new ConstantStatusCode({ name: "0x" + n.toString(16).toUpperCase(), value: n,
    description: "" });
}

// One element of the given built-in type from its JSON form.
function element(type, v, addressSpace) {
  switch (type) {
    case "Boolean":
      if (typeof v !== "boolean") throw new Error(`not a Boolean: ${JSON.stringify(v)}`);
      return v;
    case "SByte": case "Byte": case "Int16": case "UInt16": case "Int32": case "UInt32": {
      const n = number(v);
      const [lo, hi] = intRanges[type];
      if (!Number.isInteger(n) || n < lo || n > hi) throw new Error(`not a ${type}: ${v}`);
      return n;
    }
    case "Int64": return int64Parts(v, true);
    case "UInt64": return int64Parts(v, false);
    case "Float": case "Double": return number(v);
    case "String": case "XmlElement":
      if (v !== null && typeof v !== "string") throw new Error(`not a text: ${JSON.stringify(v)}`);
      return v;
    case "DateTime": {
      const d = v === null ? new Date(0) : new Date(v);
      if (Number.isNaN(d.getTime())) throw new Error(`not a date: ${v}`);
      return d;
    }
    case "Guid": return String(v);
    case "ByteString": return v === null ? null : Buffer.from(String(v), "base64");
    case "NodeId": return opcua.resolveNodeId(String(v));
    case "ExpandedNodeId": return opcua.coerceExpandedNodeId(String(v));
    case "StatusCode": return statusCode(v);
    case "QualifiedName":
      return typeof v === "string" ? opcua.coerceQualifiedName(v)
        : new opcua.QualifiedName({ namespaceIndex: v.namespaceIndex || 0, name: v.name });
    case "LocalizedText":
      return typeof v === "string" ? new opcua.LocalizedText({ text: v })
        : new opcua.LocalizedText({ locale: v.locale, text: v.text });
    case "ExtensionObject": {
      // {"Range": {"low": 0, "high": 10}}: a structure of namespace 0 by its browse name.
      const [name] = Object.keys(v);
      const dt = addressSpace.findDataType(name);
      if (!dt) throw new Error(`unknown structure ${name}`);
      return addressSpace.constructExtensionObject(dt, v[name]);
    }
    case "DataValue": return new DataValue({ value: variant(v, addressSpace) });
    case "Variant": return variant(v, addressSpace);
    case "DiagnosticInfo": return new opcua.DiagnosticInfo(v || {});
    default: throw new Error(`unknown type ${type}`);
  }
}

// {"type": T, "value": V, "dimensions": [..]} -> Variant. A JSON array value makes an array;
// "dimensions" makes a matrix from the flat value.
function variant(desc, addressSpace) {
  const type = desc.type;
  if (type === "Null") return new Variant({ dataType: DataType.Null });
  if (!(type in DataType) || typeof DataType[type] !== "number") {
    throw new Error(`unknown type ${type}`);
  }
  const v = desc.value;
  if (desc.dimensions) {
    if (!Array.isArray(v)) throw new Error("a matrix needs a flat array value");
    const n = desc.dimensions.reduce((a, b) => a * b, 1);
    if (n !== v.length) throw new Error(`dimensions ${desc.dimensions} need ${n} elements`);
    return new Variant({ dataType: DataType[type], arrayType: VariantArrayType.Matrix,
      dimensions: desc.dimensions, value: v.map((e) => element(type, e, addressSpace)) });
  }
  if (Array.isArray(v)) {
    return new Variant({ dataType: DataType[type], arrayType: VariantArrayType.Array,
      value: v.map((e) => element(type, e, addressSpace)) });
  }
  return new Variant({ dataType: DataType[type], arrayType: VariantArrayType.Scalar,
    value: element(type, v, addressSpace) });
}

// ---------------------------------------------------------------------------------------------
// Address space.

const GUID_ID = "72962B91-FA75-4AE6-8D28-B404DC7DAF63";
const OPAQUE_ID = "AQIDBA=="; // bytes 01 02 03 04

const scalars = [
  ["Boolean", true], ["SByte", -5], ["Byte", 200], ["Int16", -1234], ["UInt16", 515],
  ["Int32", -123456], ["UInt32", 4000000000], ["Int64", "-9007199254740993"],
  ["UInt64", "18446744073709551615"], ["Float", 1.5], ["Double", 3.25], ["String", "hello"],
  ["DateTime", "2024-03-05T14:07:09Z"], ["Guid", "0D4A4E8C-4C2A-4F0E-9C3B-1A2B3C4D5E6F"],
  ["ByteString", "pQ=="], ["XmlElement", "<a>1</a>"], ["NodeId", "ns=1;s=Temperature"],
  ["StatusCode", "BadTimeout"], ["QualifiedName", "1:Name"], ["LocalizedText", "text"],
];

const arrays = [
  ["Int32Array", "Int32", [1, 2]], ["BooleanArray", "Boolean", [true, false, true]],
  ["DoubleArray", "Double", [1.5, -2.5]], ["StringArray", "String", ["a", "b"]],
  ["ByteArray", "Byte", [1, 2, 3]], ["StatusCodeArray", "StatusCode", ["Good", "BadTimeout"]],
];

function buildAddressSpace(server, o) {
  const addressSpace = server.engine.addressSpace;
  const ns = addressSpace.getOwnNamespace();
  const folder = ns.addFolder(addressSpace.rootFolder.objects, {
    browseName: "Gantrel", nodeId: "s=Gantrel" });
  const vars = new Map(); // node id text -> variable

  const add = (nodeId, browseName, dataType, desc, extra = {}) => {
    const v = ns.addVariable({
      organizedBy: folder, nodeId, browseName, dataType, minimumSamplingInterval: 0,
      accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite",
      ...extra,
    });
    v.setValueFromSource(variant(desc, addressSpace));
    vars.set(v.nodeId.toString(), v);
    return v;
  };

  for (const [type, value] of scalars) add(`s=${type}`, type, type, { type, value });
  for (const [name, type, value] of arrays) {
    add(`s=${name}`, name, type, { type, value }, { valueRank: 1, arrayDimensions: [0] });
  }
  add("s=Int32Matrix", "Int32Matrix", "Int32", { type: "Int32", value: [1, 2, 3, 4, 5, 6],
    dimensions: [2, 3] }, { valueRank: 2, arrayDimensions: [2, 3] });
  add("s=Any", "Any", "BaseDataType", { type: "Double", value: 0 }, { valueRank: -2 });
  add("s=Temperature", "Temperature", "Double", { type: "Double", value: 21.5 });
  add("i=1001", "Numeric1001", "Double", { type: "Double", value: 42 });
  add("i=1002", "Numeric1002", "UInt16", { type: "UInt16", value: 2 });
  add(`g=${GUID_ID}`, "GuidNode", "Double", { type: "Double", value: 7 });
  add(`b=${OPAQUE_ID}`, "OpaqueNode", "Double", { type: "Double", value: 8 });

  const bulkState = { tick: 0, timer: null, run: () => {} };
  const counter = add("s=Counter", "Counter", "Int32", { type: "Int32", value: 0 });
  let count = 0;
  const timers = [];
  timers.push(setInterval(() => {
    count = (count + 1) | 0;
    counter.setValueFromSource(new Variant({ dataType: DataType.Int32, value: count }));
  }, 100));

  if (o.bulk > 0) {
    const bulk = [];
    for (let i = 0; i < o.bulk; i++) {
      bulk.push(add(`s=Bulk.${i}`, `Bulk.${i}`, "Double", { type: "Double", value: 0 }));
    }
    // Ticks every bulkInterval ms while running (POST /bulk pauses and resumes).
    bulkState.run = (running) => {
      if (o.bulkInterval <= 0 || running === (bulkState.timer !== null)) return;
      if (!running) {
        clearInterval(bulkState.timer);
        bulkState.timer = null;
        return;
      }
      bulkState.timer = setInterval(() => {
        const tick = ++bulkState.tick;
        for (let i = 0; i < bulk.length; i++) {
          bulk[i].setValueFromSource(new Variant({ dataType: DataType.Double, value: tick + i }));
        }
      }, o.bulkInterval);
    };
    bulkState.run(true);
  }

  if (o.demo) {
    const demo = ns.addFolder(folder, { browseName: "Demo", nodeId: "s=Demo" });
    const dv = (id, type, value) => {
      const v = ns.addVariable({ organizedBy: demo, nodeId: `s=Demo.${id}`, browseName: id,
        dataType: type, minimumSamplingInterval: 0 });
      v.setValueFromSource(variant({ type, value }, addressSpace));
      vars.set(v.nodeId.toString(), v);
      return v;
    };
    const drifting = [
      [dv("Boiler1.Temperature", "Double", 82), 82, 3],
      [dv("Boiler2.Temperature", "Double", 76), 76, 3],
      [dv("Boiler1.Pressure", "Double", 2.4), 2.4, 0.2],
      [dv("Boiler2.Pressure", "Double", 2.1), 2.1, 0.2],
      [dv("Ambient.Temperature", "Double", 21), 21, 1],
    ];
    const pieces = dv("Line.PieceCount", "UInt32", 0);
    const status = dv("Line.StatusWord", "UInt16", 0x0001);
    const alarm = dv("Line.Alarm", "Boolean", false);
    let t = 0;
    let n = 0;
    let word = 0x0001;
    timers.push(setInterval(() => {
      t++;
      for (const [v, mid, amp] of drifting) {
        const x = mid + amp * Math.sin(t / 20 + mid) + (Math.random() - 0.5) * amp * 0.1;
        v.setValueFromSource(new Variant({ dataType: DataType.Double,
          value: Math.round(x * 100) / 100 }));
      }
      n += 1 + Math.floor(Math.random() * 3);
      pieces.setValueFromSource(new Variant({ dataType: DataType.UInt32, value: n }));
      if (t % 2 === 0) {
        word ^= 1 << Math.floor(Math.random() * 16);
        status.setValueFromSource(new Variant({ dataType: DataType.UInt16, value: word }));
      }
      if (t % 10 === 0) {
        alarm.setValueFromSource(new Variant({ dataType: DataType.Boolean,
          value: !alarm.readValue().value.value }));
      }
    }, 1000));
  }
  return { vars, timers, addressSpace, bulkState };
}

// ---------------------------------------------------------------------------------------------
// The plant (--plant N) for gantrel-browse: Objects/Plant holds areas (folders) of N units in
// all, Boilers and Tanks (objects of BoilerType and TankType) of 10 variables each, and one
// variable that may not be read. Area1 organizes Plant again: a loop.

const plantUnits = {
  Boiler: [["Temperature", "Celsius"], ["Pressure", "Double"], ["Running", "Boolean"],
    ["RunTime", "Duration"], ["Power", "Double"], ["Alarm", "Boolean"], ["Hours", "UInt32"],
    ["Setpoint", "Float"], ["Name", "String"], ["Profile", "Double[]"]],
  Tank: [["Level", "Float"], ["Flow", "Double"], ["Count", "UInt32"], ["Mode", "Int16"],
    ["Volume", "Double"], ["Valve", "Boolean"], ["Hours", "UInt32"], ["Setpoint", "Float"],
    ["Name", "String"], ["Profile", "Double[]"]],
};

function buildPlant(addressSpace, units, vars) {
  const ns = addressSpace.getOwnNamespace();
  // A data type of the server's own, derived from Double.
  const celsius = ns.createDataType({ browseName: "Celsius", isAbstract: false,
    subtypeOf: "Double" });
  const types = { Boiler: ns.addObjectType({ browseName: "BoilerType" }),
    Tank: ns.addObjectType({ browseName: "TankType" }) };
  const plant = ns.addFolder(addressSpace.rootFolder.objects, { browseName: "Plant",
    nodeId: "s=Plant" });
  const secret = ns.addVariable({ organizedBy: plant, nodeId: "s=Plant.Secret",
    browseName: "Secret", dataType: "Double", accessLevel: "CurrentWrite",
    userAccessLevel: "CurrentWrite" });
  secret.setValueFromSource(new Variant({ dataType: DataType.Double, value: 0 }));
  const areas = Math.ceil(Math.sqrt(units));
  const perArea = Math.ceil(units / areas);
  let made = 0;
  let first = null;
  for (let a = 1; made < units; a++) {
    const area = ns.addFolder(plant, { browseName: `Area${a}`, nodeId: `s=Plant.Area${a}` });
    first = first || area;
    for (let k = 0; k < perArea && made < units; k++, made++) {
      const kind = k % 2 === 0 ? "Boiler" : "Tank";
      const name = `${kind}${Math.floor(k / 2) + 1}`;
      const id = `Plant.Area${a}.${name}`;
      const unit = ns.addObject({ organizedBy: area, browseName: name, nodeId: `s=${id}`,
        typeDefinition: types[kind] });
      plantUnits[kind].forEach(([variable, type], i) => {
        const array = type.endsWith("[]");
        const base = array ? type.slice(0, -2) : type;
        const v = ns.addVariable({ componentOf: unit, nodeId: `s=${id}.${variable}`,
          browseName: variable, dataType: type === "Celsius" ? celsius : base,
          valueRank: array ? 1 : -1, minimumSamplingInterval: 0,
          accessLevel: "CurrentRead | CurrentWrite", userAccessLevel: "CurrentRead | CurrentWrite" });
        const builtin = type === "Celsius" || type === "Duration" ? "Double" : base;
        const value = builtin === "Boolean" ? made % 2 === 0 : builtin === "String" ? id
          : (made * 10 + i) % 30000;  // within Int16
        v.setValueFromSource(new Variant({ dataType: DataType[builtin],
          arrayType: array ? VariantArrayType.Array : VariantArrayType.Scalar,
          value: array ? [value, value + 1] : value }));
        vars.set(v.nodeId.toString(), v);
      });
    }
  }
  first.addReference({ referenceType: "Organizes", nodeId: plant });
}

// Write a value as the server's own source; widens the node's type when the pushed type differs
// from its declared one, so any node can carry any type.
function setValue(space, body) {
  const nodeId = opcua.resolveNodeId(String(body.node)).toString();
  const v = space.vars.get(nodeId);
  if (!v) throw new Error(`unknown node ${body.node}`);
  const value = variant(body, space.addressSpace);
  if (body.type === "ExtensionObject") {
    // node-opcua checks a structure against the node's DataType, which must then be its own.
    const first = Array.isArray(body.value) ? body.value[0] : body.value;
    if (first) {
      v.dataType = space.addressSpace.findDataType(Object.keys(first)[0]).nodeId;
      v.valueRank = Array.isArray(body.value) ? 1 : -1;
      v.arrayDimensions = null;
      v._basicDataType = null;
    }
  }
  try {
    v.verifyVariantCompatibility(value);
  } catch (e) {
    v.dataType = opcua.resolveNodeId("BaseDataType");
    v.valueRank = -2;
    v.arrayDimensions = null;
    v._basicDataType = null; // node-opcua caches the declared type's built-in type
  }
  const dv = new DataValue({ value, statusCode: body.status === undefined ? StatusCodes.Good
    : statusCode(body.status) });
  const now = new Date();
  dv.serverTimestamp = now;
  dv.sourceTimestamp = body.sourceTimestamp === null ? null
    : body.sourceTimestamp === undefined ? now : new Date(body.sourceTimestamp);
  v._internal_set_dataValue(dv);
  return { node: nodeId };
}

function stats(server) {
  const sessions = server.engine.getSessions();
  const subs = [];
  const items = [];
  const describe = (sub) => ({ id: sub.id, lifeTimeCount: sub.lifeTimeCount,
    monitoredItems: sub.monitoredItemCount });
  // Subscriptions of sessions that timed out wait here for their lifetime to run out.
  const orphanEngine = server.engine._orphanPublishEngine;
  const orphans = orphanEngine ? orphanEngine.subscriptions.map(describe) : [];
  for (const s of sessions) {
    for (const sub of s.publishEngine.subscriptions) {
      subs.push({ id: sub.id, session: s.sessionName, publishingInterval: sub.publishingInterval,
        maxKeepAliveCount: sub.maxKeepAliveCount, lifeTimeCount: sub.lifeTimeCount,
        maxNotificationsPerPublish: sub.maxNotificationsPerPublish,
        publishingEnabled: sub.publishingEnabled, priority: sub.priority,
        monitoredItems: sub.monitoredItemCount });
      for (const mi of sub.monitoredItems.values()) {
        const itm = mi.itemToMonitor;
        items.push({ subscription: sub.id, node: itm ? itm.nodeId.toString() : null,
          attributeId: itm ? itm.attributeId : null, clientHandle: mi.clientHandle,
          samplingInterval: mi.samplingInterval, queueSize: mi.queueSize,
          discardOldest: mi.discardOldest, monitoringMode: mi.monitoringMode });
      }
    }
  }
  let channels = 0;
  for (const ep of server.endpoints) channels += ep.currentChannelCount;
  return { sessions: sessions.length, subscriptions: subs.length,
    monitoredItems: items.length, channels, subscriptionList: subs, monitoredItemList: items,
    orphanSubscriptions: orphans,
    sessionList: sessions.map((s) => ({ name: s.sessionName, status: s.status,
      securityPolicy: s.channel ? s.channel.securityPolicy : null,
      securityMode: s.channel ? MessageSecurityMode[s.channel.securityMode] : null,
      policyId: s.userIdentityToken ? s.userIdentityToken.policyId : null })) };
}

// What clients opened since the start, closed or not: TCP connections, secure channels and
// sessions. A client that should not have connected at all shows here even after it has gone.
const opened = { connections: 0, channels: 0, sessions: 0 };

function countOpened(server) {
  for (const ep of server.endpoints) {
    ep._server.on("connection", () => { opened.connections++; });
    ep.on("newChannel", () => { opened.channels++; });
  }
  server.on("create_session", () => { opened.sessions++; });
}

function startControl(o, server, space, sockets) {
  // MaxMonitoredItemsPerSubscription as read: the cap, or 0 (none stated, as many servers say)
  // while the cap still holds.
  let stateItemCap = true;
  const cap = server.engine.addressSpace.findNode("i=24104");
  cap.bindVariable({ get: () => new Variant({ dataType: DataType.UInt32,
    value: stateItemCap ? o.maxItemsPerSubscription : 0 }) }, true);
  const routes = {
    "GET /stats": () => stats(server),
    "GET /opened": () => opened,
    "GET /requests": () => space.requests,
    "POST /set": (body) => {
      const list = Array.isArray(body) ? body : [body];
      return { set: list.map((b) => setValue(space, b)) };
    },
    "POST /drop": () => {
      const n = sockets.size;
      for (const s of sockets) s.destroy();
      sockets.clear();
      return { dropped: n };
    },
    "POST /reset": () => {
      const n = sockets.size;
      for (const s of sockets) s.resetAndDestroy();
      sockets.clear();
      return { reset: n };
    },
    "POST /close-sessions": () => {
      const sessions = server.engine.getSessions();
      for (const s of sessions) {
        server.engine.closeSession(s.authenticationToken, /* deleteSubscriptions */ true,
          "Terminated");
      }
      return { closed: sessions.length };
    },
    "POST /bulk": (body) => {
      const b = space.bulkState;
      if (typeof body.running === "boolean") b.run(body.running);
      return { running: b.timer !== null, tick: b.tick };
    },
    "POST /config": (body) => {
      if (typeof body.explicitNull === "boolean") explicitNull = body.explicitNull;
      if (typeof body.stateItemCap === "boolean") stateItemCap = body.stateItemCap;
      return { explicitNull, stateItemCap };
    },
  };
  const control = http.createServer((req, res) => {
    let data = "";
    req.setEncoding("utf8");
    req.on("data", (c) => { data += c; });
    req.on("end", () => {
      const reply = (code, obj) => {
        const text = JSON.stringify(obj) + "\n";
        res.writeHead(code, { "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(text) });
        res.end(text);
      };
      const route = routes[`${req.method} ${req.url.split("?")[0]}`];
      if (!route) return reply(404, { error: `no route ${req.method} ${req.url}` });
      try {
        reply(200, route(data ? JSON.parse(data) : {}));
      } catch (e) {
        if (process.env.PEER_DEBUG) process.stderr.write(`${e.stack}\n`);
        reply(400, { error: e.message || String(e) });
      }
    });
  });
  return new Promise((resolve, reject) => {
    control.once("error", reject);
    control.listen(o.controlPort, "127.0.0.1", () => resolve(control));
  });
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`server.js: ${e.message}\n${usage}\n`);
    process.exit(2);
  }
  explicitNull = o.explicitNull;
  applyPublishLimits(o);
  const pki = path.resolve(o.pki);
  fs.mkdirSync(pki, { recursive: true });

  const serverCertificateManager = new OPCUACertificateManager({
    rootFolder: pki, automaticallyAcceptUnknownCertificate: true });
  const userCertificateManager = new OPCUACertificateManager({
    rootFolder: path.join(pki, "user"), automaticallyAcceptUnknownCertificate: true });

  const server = new OPCUAServer({
    port: o.port,
    host: "127.0.0.1",
    hostname: "127.0.0.1",
    serverCertificateManager,
    userCertificateManager,
    securityModes: [MessageSecurityMode.None, MessageSecurityMode.Sign,
      MessageSecurityMode.SignAndEncrypt],
    securityPolicies: [SecurityPolicy.None, SecurityPolicy.Basic128Rsa15,
      SecurityPolicy.Basic256, SecurityPolicy.Basic256Sha256,
      SecurityPolicy.Aes128_Sha256_RsaOaep, SecurityPolicy.Aes256_Sha256_RsaPss],
    allowAnonymous: true,
    // User name logins: the users of --user, each with its password.
    userManager: { isValidUser: (name, password) => o.users?.get(name) === password },
    disableDiscovery: true,
    maxConnectionsPerEndpoint: 1000,
    serverCapabilities: { maxSessions: 1000,
      maxMonitoredItemsPerSubscription: o.maxItemsPerSubscription,
      maxSubscriptionsPerSession: o.maxSubscriptions,
      operationLimits: { maxMonitoredItemsPerCall: o.maxItemsPerCall } },
    buildInfo: { productName: "gantrel-test-peer" },
    // node-opcua's own default (3 minutes) when not given.
    ...(o.idleTimeout ? { timeout: o.idleTimeout } : {}),
  });
  if (o.maxSessionTimeout) {
    // node-opcua revises a session time-out to at most 50 minutes; a plant server may grant
    // far less. Lower the request before node-opcua revises it.
    const createSession = server._on_CreateSessionRequest;
    server._on_CreateSessionRequest = function (message, channel) {
      const request = message.request;
      request.requestedSessionTimeout = Math.min(request.requestedSessionTimeout || Infinity,
        o.maxSessionTimeout);
      return createSession.call(this, message, channel);
    };
  }
  await server.initialize();
  const space = buildAddressSpace(server, o);
  if (o.plant > 0) buildPlant(server.engine.addressSpace, o.plant, space.vars);
  // Browsing limits (gantrel-browse): operation limits, and fewer references per node in a
  // Browse answer than the client asks for, as many servers give.
  const limits = server.engine.serverCapabilities.operationLimits;
  if (o.maxNodesPerBrowse !== undefined) limits.maxNodesPerBrowse = o.maxNodesPerBrowse;
  if (o.maxNodesPerRead !== undefined) limits.maxNodesPerRead = o.maxNodesPerRead;
  if (o.maxReferencesPerNode) {
    const browse = server._on_BrowseRequest;
    server._on_BrowseRequest = function (message, channel) {
      const request = message.request;
      request.requestedMaxReferencesPerNode = Math.min(
        request.requestedMaxReferencesPerNode || Infinity, o.maxReferencesPerNode);
      return browse.call(this, message, channel);
    };
  }
  // Requests received, by type (GET /requests).
  const requests = {};
  server.on("request", (request) => {
    const name = request.schema.name;
    requests[name] = (requests[name] || 0) + 1;
  });

  // Each endpoint names its anonymous policy after itself ("anonymous-Basic256Sha256-Sign"), as
  // many servers do, and --no-anonymous takes it away.
  const endpointName = (d) =>
    `${d.securityPolicyUri.split("#")[1]}:${MessageSecurityMode[d.securityMode]}`;
  const isAnonymous = (t) => t.tokenType === opcua.UserTokenType.Anonymous;
  const named = new Set();
  for (const ep of server.endpoints) {
    for (const d of ep.endpointDescriptions()) {
      const name = endpointName(d);
      named.add(name);
      if (o.noAnonymous.includes(name)) {
        d.userIdentityTokens = (d.userIdentityTokens || []).filter((t) => !isAnonymous(t));
        continue;
      }
      for (const t of d.userIdentityTokens || []) {
        if (isAnonymous(t)) t.policyId = `anonymous-${name.replace(":", "-")}`;
      }
    }
  }
  for (const name of o.noAnonymous) {
    if (!named.has(name)) throw new Error(`--no-anonymous: no endpoint ${name}`);
  }
  // Strict about the anonymous token, as many servers are (OPC UA Part 4, ActivateSession): its
  // PolicyId must be one that the session's endpoint offers. node-opcua itself takes an empty
  // one for any.
  const isValidToken = server.isValidUserIdentityToken;
  server.isValidUserIdentityToken = function (channel, session, token, signature, endpoint,
    callback) {
    if (token instanceof opcua.AnonymousIdentityToken &&
        !(endpoint.userIdentityTokens || []).some(
          (t) => isAnonymous(t) && t.policyId === token.policyId)) {
      return callback(null, StatusCodes.BadIdentityTokenInvalid);
    }
    return isValidToken.call(this, channel, session, token, signature, endpoint, callback);
  };

  // Track client sockets so /drop can cut them.
  const sockets = new Set();
  for (const ep of server.endpoints) {
    ep._server.on("connection", (s) => {
      sockets.add(s);
      s.on("close", () => sockets.delete(s));
    });
  }

  countOpened(server);
  await server.start();
  space.requests = requests;
  const control = await startControl(o, server, space, sockets);

  const certPem = path.join(pki, "own", "certs", "certificate.pem");
  const certDer = path.join(pki, "server_cert.der");
  const pem = fs.readFileSync(certPem, "utf8");
  const b64 = pem.replace(/-----[^-]+-----/g, "").replace(/\s+/g, "");
  fs.writeFileSync(certDer, Buffer.from(b64, "base64"));

  const port = server.endpoints[0].port;
  const info = {
    endpoint: `opc.tcp://127.0.0.1:${port}`, port, controlPort: control.address().port,
    serverCertPem: certPem, serverCertDer: certDer, namespace: 1, pid: process.pid,
  };
  process.stdout.write(`ready ${JSON.stringify(info)}\n`);

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    for (const t of space.timers) clearInterval(t);
    space.bulkState.run(false);
    control.close();
    for (const s of sockets) s.destroy();
    const guard = setTimeout(() => process.exit(0), 2000);
    try {
      await server.shutdown(0);
    } catch (e) {
      /* exiting anyway */
    }
    clearTimeout(guard);
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((e) => {
  process.stderr.write(`server.js: ${e.stack || e}\n`);
  process.exit(1);
});
