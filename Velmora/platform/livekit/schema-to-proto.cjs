// Writes the client core's message schema as .proto files, read from the runtime type
// information of the schema package's generated JavaScript (which ships no .proto files).
// Usage: node schema-to-proto.cjs NODE_MODULES_DIR OUT_DIR
'use strict';
const fs = require('fs');
const path = require('path');

const [modules, outDir] = process.argv.slice(2);
const schemaDir = path.join(modules, '@livekit', 'rtc-ffi-bindings', 'proto');
const { ScalarType } = require(path.join(modules, '@bufbuild', 'protobuf'));

const scalarNames = {
  [ScalarType.DOUBLE]: 'double', [ScalarType.FLOAT]: 'float', [ScalarType.INT64]: 'int64',
  [ScalarType.UINT64]: 'uint64', [ScalarType.INT32]: 'int32', [ScalarType.FIXED64]: 'fixed64',
  [ScalarType.FIXED32]: 'fixed32', [ScalarType.BOOL]: 'bool', [ScalarType.STRING]: 'string',
  [ScalarType.BYTES]: 'bytes', [ScalarType.UINT32]: 'uint32', [ScalarType.SFIXED32]: 'sfixed32',
  [ScalarType.SFIXED64]: 'sfixed64', [ScalarType.SINT32]: 'sint32', [ScalarType.SINT64]: 'sint64',
};

const pkg = 'livekit.proto';
const local = (full) => full.startsWith(pkg + '.') ? full.slice(pkg.length + 1) : full;

function typeOf(field) {
  if (field.kind === 'scalar') return scalarNames[field.T];
  if (field.kind === 'enum') return local(field.T.typeName);
  if (field.kind === 'message') return local(field.T.typeName);
  throw new Error('unexpected kind ' + field.kind);
}

function fieldLine(field, inOneof) {
  if (field.kind === 'map') {
    const value = field.V.kind === 'scalar' ? scalarNames[field.V.T] : local(field.V.T.typeName);
    return `map<${scalarNames[field.K]}, ${value}> ${field.name} = ${field.no};`;
  }
  let label = '';
  if (!inOneof) label = field.repeated ? 'repeated ' : field.req ? 'required ' : 'optional ';
  let options = [];
  if (field.repeated && field.packed) options.push('packed = true');
  if (field.default !== undefined && field.kind === 'scalar') {
    const d = typeof field.default === 'string' ? JSON.stringify(field.default) : String(field.default);
    options.push(`default = ${d}`);
  } else if (field.default !== undefined && field.kind === 'enum') {
    const value = field.T.values.find((v) => v.no === field.default);
    if (value) options.push(`default = ${value.name}`);
  }
  const suffix = options.length ? ` [${options.join(', ')}]` : '';
  return `${label}${typeOf(field)} ${field.name} = ${field.no}${suffix};`;
}

const files = fs.readdirSync(schemaDir).filter((f) => f.endsWith('_pb.js')).sort();
const owner = new Map(); // type name -> proto file
const loaded = files.map((file) => {
  const exportsOf = require(path.join(schemaDir, file));
  const proto = file.replace(/_pb\.js$/, '.proto');
  const types = Object.values(exportsOf).filter((v) => v && (v.typeName || v.fields));
  const enums = [];
  const messages = [];
  for (const value of Object.values(exportsOf)) {
    if (typeof value === 'function' && value.typeName && value.fields) {
      messages.push(value);
      owner.set(value.typeName, proto);
    } else if (value && typeof value === 'object') {
      const enumType = require(path.join(modules, '@bufbuild', 'protobuf')).proto2.getEnumType
        ? safeEnum(value) : undefined;
      if (enumType) { enums.push(enumType); owner.set(enumType.typeName, proto); }
    }
  }
  return { proto, messages, enums };
});

function safeEnum(value) {
  try { return require(path.join(modules, '@bufbuild', 'protobuf')).proto2.getEnumType(value); } catch { return undefined; }
}

// Nested types appear in the exports under their flattened local names (Parent_Child); write
// every type at top level under its dotted path by nesting them inside their parents.
for (const { proto, messages, enums } of loaded) {
  const deps = new Set();
  const byName = new Map();
  for (const m of messages) byName.set(m.typeName, { kind: 'message', type: m, children: [] });
  for (const e of enums) byName.set(e.typeName, { kind: 'enum', type: e, children: [] });
  const roots = [];
  for (const [name, node] of byName) {
    const parent = name.slice(0, name.lastIndexOf('.'));
    if (byName.has(parent) && byName.get(parent).kind === 'message') byName.get(parent).children.push(node);
    else roots.push(node);
  }
  const lines = [];
  const write = (node, indent) => {
    const pad = '  '.repeat(indent);
    const short = node.type.typeName.slice(node.type.typeName.lastIndexOf('.') + 1);
    if (node.kind === 'enum') {
      lines.push(`${pad}enum ${short} {`);
      for (const v of node.type.values) lines.push(`${pad}  ${v.name} = ${v.no};`);
      lines.push(`${pad}}`);
      return;
    }
    lines.push(`${pad}message ${short} {`);
    for (const child of node.children) write(child, indent + 1);
    const oneofsWritten = new Set();
    for (const field of node.type.fields.list()) {
      const T = field.kind === 'map' ? (field.V.kind === 'scalar' ? null : field.V.T) : field.kind === 'scalar' ? null : field.T;
      if (T && owner.get(T.typeName) && owner.get(T.typeName) !== proto) deps.add(owner.get(T.typeName));
      if (field.oneof) {
        if (oneofsWritten.has(field.oneof.name)) continue;
        oneofsWritten.add(field.oneof.name);
        lines.push(`${pad}  oneof ${field.oneof.name} {`);
        for (const f of field.oneof.fields) lines.push(`${pad}    ${fieldLine(f, true)}`);
        lines.push(`${pad}  }`);
        continue;
      }
      lines.push(`${pad}  ${fieldLine(field, false)}`);
    }
    lines.push(`${pad}}`);
  };
  for (const node of roots) write(node, 0);
  const header = ['syntax = "proto2";', `package ${pkg};`, 'option optimize_for = LITE_RUNTIME;'];
  for (const d of [...deps].sort()) header.push(`import "${d}";`);
  fs.mkdirSync(outDir, { recursive: true });
  fs.writeFileSync(path.join(outDir, proto), header.join('\n') + '\n\n' + lines.join('\n') + '\n');
}
