// Asks a running client's control API for its per-interface path statistics and prints each
// interface's share of the bytes received and its RTT, a line each (--json: the reply as JSON).
//   node path_statistics.js HOST:PORT [--json]
'use strict';
const path = require('path');
let grpc;
let protoLoader;
try {
  grpc = require('@grpc/grpc-js');
  protoLoader = require('@grpc/proto-loader');
} catch (e) {
  console.error(`the npm packages are missing (cd ${__dirname} && npm ci): ${e.code || e.message}`);
  process.exit(1);
}

const [target, flag] = process.argv.slice(2);
if (!target) {
  console.error('usage: node path_statistics.js HOST:PORT [--json]');
  process.exit(2);
}
const def = protoLoader.loadSync(path.join(__dirname, '..', '..', 'mpcore', 'proto', 'mpcore.proto'),
  {keepCase: true, longs: String, defaults: true});
const Service = grpc.loadPackageDefinition(def).mpcore.MPCoreService;
const client = new Service(target, grpc.credentials.createInsecure());
const deadline = new Date(Date.now() + 5000);
client.getPathFlowStatistics({}, {deadline}, (err, reply) => {
  client.close();
  if (err) {
    console.error(`getPathFlowStatistics: ${err.message}`);
    process.exit(1);
  }
  if (flag === '--json') {
    console.log(JSON.stringify(reply));
    return;
  }
  const samples = reply.pathSamples || {};
  const nics = Object.keys(samples).sort();
  if (nics.length === 0) {
    console.error('getPathFlowStatistics: no interface has samples yet');
    process.exit(1);
  }
  const total = nics.reduce((sum, nic) => sum + Number(samples[nic].totalRxBytes), 0) || 1;
  for (const nic of nics) {
    const s = samples[nic];
    const rx = Number(s.totalRxBytes);
    console.log(`path ${nic}: ${(100 * rx / total).toFixed(0)}% of the bytes received ` +
      `(${(rx / 1048576).toFixed(1)} MiB), RTT ${s.rtt} ms`);
  }
});
