#!/usr/bin/env node
'use strict';
// Asks a running client's control API for its per-interface path statistics and prints each
// interface's share of the bytes received and its RTT, a line each (--json: the reply as JSON).
//   node path_statistics.js [--port 9199] [--json]
let client;
try {
  client = require('./client');
} catch (e) {
  console.error(`the npm packages are missing (cd ${__dirname} && npm ci): ${e.code || e.message}`);
  process.exit(1);
}

async function main(argv) {
  let port = 9199;
  let json = false;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') port = Number(argv[++i]);
    else if (argv[i] === '--json') json = true;
    else {
      console.error('usage: path_statistics.js [--port P] [--json]');
      process.exit(2);
    }
  }
  const conn = client.connect(port);
  const r = await client.unary(conn, 'getPathFlowStatistics', {});
  conn.close();
  if (!r.ok) {
    console.error(`getPathFlowStatistics: ${r.details} (status ${r.code})`);
    process.exit(1);
  }
  if (json) {
    console.log(JSON.stringify(r.reply));
    return;
  }
  const samples = r.reply.pathSamples || {};
  const nics = Object.keys(samples).sort();
  if (nics.length === 0) {
    console.error('getPathFlowStatistics: no interface has samples yet');
    process.exit(1);
  }
  const total = nics.reduce((sum, nic) => sum + Number(samples[nic].totalRxBytes), 0) || 1;
  for (const nic of nics) {
    const s = samples[nic];
    const rx = Number(s.totalRxBytes);
    // "default" gathers the paths that name no interface (dialled from the wildcard address).
    const name = nic === 'default' ? 'default (no interface named)' : nic;
    console.log(`path ${name}: ${(100 * rx / total).toFixed(0)}% of the bytes received ` +
      `(${(rx / 1048576).toFixed(1)} MiB), RTT ${s.rtt} ms`);
  }
}

main(process.argv.slice(2));
