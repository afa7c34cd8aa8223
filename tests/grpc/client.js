'use strict';
// A control API client on the independent gRPC stack (@grpc/grpc-js with
// @grpc/proto-loader reading mpcore.proto itself). Works against any process serving the API.
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const PROTO = path.join(__dirname, '..', '..', 'mpcore', 'proto', 'mpcore.proto');

// Field names as written in the schema, 64-bit numbers as decimal texts, enums as numbers
// (values outside the named ones stay numbers), zero values present in replies.
const LOAD_OPTIONS = { keepCase: true, longs: String, enums: Number, defaults: true, arrays: true };

function loadService() {
  const def = protoLoader.loadSync(PROTO, LOAD_OPTIONS);
  return grpc.loadPackageDefinition(def).mpcore.MPCoreService;
}

function connect(port, host = '127.0.0.1') {
  const Service = loadService();
  return new Service(`${host}:${port}`, grpc.credentials.createInsecure());
}

// Resolves {ok: true, reply} or {ok: false, code, details}; never rejects.
function unary(client, method, request, deadlineMs = 5000) {
  return new Promise((resolve) => {
    const deadline = new Date(Date.now() + deadlineMs);
    client[method](request, { deadline }, (err, reply) => {
      if (err) resolve({ ok: false, code: err.code, details: err.details });
      else resolve({ ok: true, reply });
    });
  });
}

// Opens a server stream and collects messages until `count` have come (then cancels), the
// stream ends, or the deadline passes. Resolves {messages, code, details}.
function collect(client, method, request, { count = Infinity, deadlineMs = 5000 } = {}) {
  return new Promise((resolve) => {
    const messages = [];
    let done = false;
    const call = client[method](request, { deadline: new Date(Date.now() + deadlineMs) });
    const finish = (code, details) => {
      if (done) return;
      done = true;
      resolve({ messages, code, details });
    };
    call.on('data', (m) => {
      messages.push(m);
      if (messages.length >= count) {
        call.cancel();
        finish(grpc.status.OK, 'collected');
      }
    });
    call.on('error', (err) => finish(err.code, err.details));
    call.on('end', () => finish(grpc.status.OK, 'ended'));
  });
}

const STREAMS = new Set(['reportEnableAccEvent', 'reportDisableAccEvent']);

module.exports = { grpc, connect, unary, collect, STREAMS, PROTO };
