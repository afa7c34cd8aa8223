#!/usr/bin/env node
'use strict';
// One control API call from the command line, for tests and for a look at a running client:
//   node call.js [--port 9199] [--deadline MS] [--count N] METHOD [JSON-REQUEST]
// Prints one JSON line: {"ok":true,"reply":{...}} or {"ok":false,"code":N,"details":"..."};
// a stream method prints {"messages":[...],"code":N,"details":"..."}. Exit 0 when the call
// itself succeeded (or the stream delivered what was asked), 1 otherwise, 2 on bad usage.
const { connect, unary, collect, STREAMS } = require('./client');

function main(argv) {
  let port = 9199, deadline = 5000, count = Infinity;
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--port') port = Number(argv[++i]);
    else if (a === '--deadline') deadline = Number(argv[++i]);
    else if (a === '--count') count = Number(argv[++i]);
    else rest.push(a);
  }
  if (rest.length < 1 || rest.length > 2 || !Number.isInteger(port)) {
    process.stderr.write('usage: call.js [--port P] [--deadline MS] [--count N] METHOD [JSON]\n');
    process.exit(2);
  }
  const [method, body = '{}'] = rest;
  let request;
  try {
    request = JSON.parse(body);
  } catch (e) {
    process.stderr.write(`call.js: bad JSON request: ${e.message}\n`);
    process.exit(2);
  }
  const client = connect(port);
  if (typeof client[method] !== 'function') {
    process.stderr.write(`call.js: no method ${method} in the schema\n`);
    process.exit(2);
  }
  const run = STREAMS.has(method)
    ? collect(client, method, request, { count, deadlineMs: deadline }).then((r) => {
        const ok = count === Infinity ? true : r.messages.length >= count;
        return [r, ok];
      })
    : unary(client, method, request, deadline).then((r) => [r, r.ok]);
  run.then(([r, ok]) => {
    process.stdout.write(JSON.stringify(r) + '\n');
    client.close();
    process.exit(ok ? 0 : 1);
  });
}

main(process.argv.slice(2));
