#!/usr/bin/env node
'use strict';
// The control API against an independent gRPC client: every method of the schema, driven
// through control-api-harness (the real service, a scripted stand-in for the service loop, a
// fake metric service and injected session samples).
//   node control_api_test.js BIN_DIR
const assert = require('assert/strict');
const { spawn } = require('child_process');
const path = require('path');
const readline = require('readline');
const { grpc, connect, unary, collect, PROTO } = require('./client');

const BIN = process.argv[2];
if (!BIN) {
  process.stderr.write('usage: control_api_test.js BIN_DIR\n');
  process.exit(2);
}
const HARNESS = path.join(BIN, 'control-api-harness');
const f32 = Math.fround;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Harness {
  constructor(args) {
    this.proc = spawn(HARNESS, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.events = [];
    this.logs = [];
    this.output = '';
    this.waiters = [];
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      readline.createInterface({ input: stream }).on('line', (line) => this.onLine(line));
    }
  }
  onLine(line) {
    this.output += line + '\n';
    if (line.startsWith('HARNESS ')) {
      this.events.push(JSON.parse(line.slice(8)));
    } else if (line.startsWith('time=')) {
      this.logs.push(line);
    }
    this.waiters = this.waiters.filter((w) => !w());
  }
  // Waits (bounded) until `pred` holds over what came so far.
  until(pred, what, ms = 5000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
      const check = () => {
        const v = pred();
        if (v) {
          clearTimeout(timer);
          resolve(v);
          return true;
        }
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }
  event(pred, what) {
    return this.until(() => this.events.find(pred), what);
  }
  async ready() {
    const e = await this.event((e) => e.event === 'ready', 'ready');
    this.port = e.port;
    this.client = connect(this.port);
    return this;
  }
  // Gives the command's ack.
  async send(cmd) {
    const acks = this.events.filter((e) => e.event === 'ack').length;
    this.proc.stdin.write(JSON.stringify(cmd) + '\n');
    await this.until(() => this.events.filter((e) => e.event === 'ack').length > acks, `ack of ${cmd.op}`);
    return this.events.filter((e) => e.event === 'ack')[acks];
  }
  // The fake metric service's reports of `call` printed so far (a barrier first: the reply
  // of a call can overtake the harness's line about it).
  async take(call) {
    await this.send({ op: 'nop' });
    const got = this.events.filter((e) => e.event === 'metric' && e.call === call);
    this.events = this.events.filter((e) => !(e.event === 'metric' && e.call === call));
    return got;
  }
  // Waits (bounded) for `n` log lines holding `text`, then gives all there are.
  async waitLog(text, n) {
    try {
      await this.until(() => this.logLines(text).length >= n, `${n} log lines "${text}"`, 3000);
    } catch (e) { /* the caller's count check says what is wrong */ }
    return this.logLines(text);
  }
  logLines(text) {
    return this.logs.filter((l) => l.includes(text));
  }
  async quit() {
    if (this.client) this.client.close();
    this.proc.stdin.write('{"op":"quit"}\n');
    const r = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (!r) this.proc.kill('SIGKILL');
    return r;
  }
}

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push(`ok - ${name}`);
  } catch (e) {
    const where = (e.stack || '').split('\n').find((l) => l.includes('control_api_test.js')) || '';
    results.push(`not ok - ${name}\n  ${String(e.message).split('\n').join('\n  ')}\n  ${where.trim()}`);
  }
}

async function reply(h, method, req, deadline) {
  const r = await unary(h.client, method, req, deadline);
  assert.ok(r.ok, `${method} failed: ${JSON.stringify(r)}`);
  return r.reply;
}

async function main() {
  const h = await new Harness(['--interval', '3', '--pre-listen-events', '2']).ready();
  const { client } = h;

  await check('schema as the front end loads it', async () => {
    const protoLoader = require('@grpc/proto-loader');
    const def = protoLoader.loadSync(PROTO, { keepCase: true });
    const svc = def['mpcore.MPCoreService'];
    const kinds = Object.values(svc).map((m) => [m.path, m.requestStream, m.responseStream]);
    const unaryNames = ['heartbeat', 'addRules', 'delRules', 'getRules', 'startAcc', 'stopAcc',
      'getMetricResult', 'setMetricPhyEvent', 'setMetricAccEvent', 'setMetricProbeAddrs',
      'setT2MetricProbeAddrs'];
    const expected = [
      ...unaryNames.map((n) => [`/mpcore.MPCoreService/${n}`, false, false]),
      ['/mpcore.MPCoreService/reportEnableAccEvent', false, true],
      ['/mpcore.MPCoreService/reportDisableAccEvent', false, true],
      ['/mpcore.MPCoreService/getPathFlowStatistics', false, false],
    ];
    assert.deepEqual(kinds, expected);
    const messages = Object.keys(def).filter((k) => def[k].format === 'Protocol Buffer 3 DescriptorProto');
    assert.equal(messages.filter((k) => !k.endsWith('Entry')).length, 18);
  });

  await check('heartbeat', async () => {
    assert.deepEqual(await reply(h, 'heartbeat', { service: 'any text' }), { isOK: true, errMsg: '' });
  });

  await check('rules added, read back and deleted', async () => {
    const rule = {
      type: 0, action: 2, bypass: true, cid: [{ cid: '9' }],
      key: { priority: 5, dstIPCIDR: '1.2.3.4' },
    };
    const sys = { type: 1, action: 4, key: { priority: 1, proto: 'UDP', srcPortRange: '1000-2000' } };
    assert.deepEqual(await reply(h, 'addRules', { rules: [rule, sys] }), { isOK: true, errMsg: '' });
    assert.deepEqual(await h.take('UpdateAccMode'), [{ event: 'metric', call: 'UpdateAccMode', mode: '' }]);
    assert.deepEqual(await reply(h, 'addRules', { rules: [rule] }), { isOK: true, errMsg: 'rule exists' });
    // ANY (-1) travels as a ten-byte varint and comes back as -1; an open value as itself.
    assert.deepEqual(await reply(h, 'addRules', { rules: [{ type: -1 }] }),
      { isOK: false, errMsg: 'unknown rule type -1' });
    assert.deepEqual(await reply(h, 'addRules', { rules: [{ type: 7, action: 9 }] }),
      { isOK: false, errMsg: 'unknown rule type 7' });
    const all = await reply(h, 'getRules', { rules: [] });
    assert.deepEqual(all.response, { isOK: true, errMsg: '' });
    assert.deepEqual(all.rules.rules, [
      { type: 0, action: 2, bypass: false, cid: [],
        key: { priority: 5, srcIPCIDR: '', dstIPCIDR: '1.2.3.4', srcPortRange: '', dstPortRange: '', proto: '' } },
      { type: 1, action: 4, bypass: false, cid: [],
        key: { priority: 1, srcIPCIDR: '', dstIPCIDR: '', srcPortRange: '1000-2000', dstPortRange: '', proto: 'UDP' } },
    ]);
    const none = await reply(h, 'getRules', { rules: [{ type: 0, key: { dstIPCIDR: '9.9.9.9' } }] });
    assert.deepEqual(none.response, { isOK: false, errMsg: 'not found' });
    assert.equal(none.rules, null);
    assert.deepEqual(await reply(h, 'delRules', { rules: [{ type: 0, key: { priority: 5, dstIPCIDR: '5.5.5.5' } }] }),
      { isOK: true, errMsg: 'not found such rule' });
    assert.deepEqual(await reply(h, 'delRules', { rules: [{ type: 0, key: { priority: 5, dstIPCIDR: '1.2.3.4' } }] }),
      { isOK: true, errMsg: '' });
    assert.deepEqual(await reply(h, 'delRules', { rules: [{ type: 0, key: { priority: 5, dstIPCIDR: '1.2.3.4' } }] }),
      { isOK: true, errMsg: 'rule table is empty' });
    assert.deepEqual(await reply(h, 'delRules', { rules: [] }), { isOK: true, errMsg: '' });
    assert.equal((await reply(h, 'getRules', {})).rules.rules.length, 0);
    assert.equal((await h.take('UpdateAccMode')).length, 7, 'every add and delete updates the metric modes');
  });

  await check('startAcc answers with its own start outcome', async () => {
    await h.send({ op: 'loop', start: 'answer', error: '' });
    assert.deepEqual(await reply(h, 'startAcc', {}), { isOK: true, errMsg: '' });
    await h.send({ op: 'loop', error: 'server address 127.0.0.1 is invalid' });
    let r = await unary(client, 'startAcc', {});
    assert.deepEqual(r, { ok: false, code: grpc.status.UNKNOWN, details: 'server address 127.0.0.1 is invalid' });
    // A request waiting in the queue: the next call fails at once with "signal failed".
    await h.send({ op: 'loop', start: 'hold' });
    const first = unary(client, 'startAcc', {}, 1500);
    assert.equal((await h.send({ op: 'queued', start: 1 })).start, 1, 'the first request is queued');
    const t0 = Date.now();
    r = await unary(client, 'startAcc', {});
    assert.deepEqual(r, { ok: false, code: grpc.status.UNKNOWN, details: 'signal failed' });
    assert.ok(Date.now() - t0 < 1000);
    assert.equal((await h.waitLog('[MpCore] SignalStartAcc failed', 1)).length, 1);
    assert.equal((await first).code, grpc.status.DEADLINE_EXCEEDED);
    // The held request is taken and answered after its caller left; that outcome answers
    // nobody else: the next call gets its own.
    const taken = h.events.filter((e) => e.event === 'start-request').length;
    await h.send({ op: 'loop', start: 'answer', error: 'stale outcome' });
    await h.until(() => h.events.filter((e) => e.event === 'start-request').length > taken, 'held request');
    await h.send({ op: 'loop', error: 'fresh outcome' });
    r = await unary(client, 'startAcc', {});
    assert.deepEqual(r, { ok: false, code: grpc.status.UNKNOWN, details: 'fresh outcome' });
    // A start the loop ignores (core already running) ends only with the caller's deadline.
    await h.send({ op: 'loop', start: 'ignore' });
    const t1 = Date.now();
    r = await unary(client, 'startAcc', {}, 800);
    assert.equal(r.code, grpc.status.DEADLINE_EXCEEDED);
    assert.ok(Date.now() - t1 >= 750);
    await h.send({ op: 'loop', start: 'answer', error: '' });
  });

  await check('stopAcc posts without waiting; a full queue is "signal failed"', async () => {
    assert.deepEqual(await reply(h, 'stopAcc', {}), { isOK: true, errMsg: '' });
    await h.event((e) => e.event === 'stop-request', 'stop request');
    await h.send({ op: 'loop', stop: 'hold' });
    assert.deepEqual(await reply(h, 'stopAcc', {}), { isOK: true, errMsg: '' });
    assert.deepEqual(await reply(h, 'stopAcc', {}), { isOK: false, errMsg: 'signal failed' });
    assert.equal((await h.waitLog('[MpCore] SignalStopAcc failed', 1)).length, 1);
    await h.send({ op: 'loop', stop: 'take' });
  });

  await check('metric calls with a running metric service', async () => {
    const acc = {
      mode: 'bonding', status: true, networkType: 3, enableSocksProxy: true,
      socksProxyServer: '127.0.0.1:1080', socksUser: 'user-7', socksPass: 'pw-secret-9',
    };
    assert.deepEqual(await reply(h, 'setMetricAccEvent', acc), { isOK: true, errMsg: '' });
    assert.deepEqual(await reply(h, 'setMetricAccEvent', { ...acc, mode: 'Bonding' }), { isOK: true, errMsg: '' });
    assert.deepEqual(await reply(h, 'setMetricAccEvent', { mode: 'T2ACC' }), { isOK: true, errMsg: '' });
    const got = await h.take('SentMetricAccEvent');
    assert.deepEqual(got.map((e) => e.mode), [-1, 1, 101]);
    assert.deepEqual(got[0], {
      event: 'metric', call: 'SentMetricAccEvent', mode: -1, status: true, networkType: 3,
      enableSocksProxy: true, socksProxyServer: '127.0.0.1:1080', socksUser: 'user-7', socksPass: 'pw-secret-9',
    });
    assert.deepEqual(await reply(h, 'setMetricPhyEvent',
      { isMaster: true, ifName: 'eth0', status: true, ip: '10.0.0.2', networkType: 2 }), { isOK: true, errMsg: '' });
    assert.deepEqual(await h.take('SentMetricPhyEvent'), [{
      event: 'metric', call: 'SentMetricPhyEvent', isMaster: true, ifName: 'eth0', status: true,
      ip: '10.0.0.2', networkType: 2,
    }]);
    assert.deepEqual(await reply(h, 'setMetricProbeAddrs', { addrs: ['1.2.3.4:5', '6.7.8.9:10'] }), { isOK: true, errMsg: '' });
    assert.deepEqual(await reply(h, 'setMetricProbeAddrs', {}), { isOK: true, errMsg: '' });
    assert.deepEqual((await h.take('SetProbeAddrs')).map((e) => e.addrs), [['1.2.3.4:5', '6.7.8.9:10'], []]);
    assert.deepEqual(await reply(h, 'setT2MetricProbeAddrs', { addrs: ['1.1.1.1:7', '2.2.2.2:7'] }), { isOK: true, errMsg: '' });
    assert.deepEqual((await h.take('SetT2AccProbeAddr')).map((e) => e.addr), ['1.1.1.1:7']);
    assert.deepEqual(await reply(h, 'setT2MetricProbeAddrs', { addrs: [] }), { isOK: false, errMsg: 'addrs is empty' });
    const m = await reply(h, 'getMetricResult', { mode: 'Bonding' });
    assert.deepEqual(m.response, { isOK: true, errMsg: '' });
    assert.deepEqual(m.results, {
      'Bonding-eth0': { tx: 20, rx: 18, minRTT: '5', maxRTT: '50', avgRTT: '20', mdevRTT: '4', srtt: '21',
        medianRTT: '19', lossRate: f32(0.1) },
    });
    // Credentials never reach a log line.
    assert.deepEqual(h.logs.filter((l) => l.includes('pw-secret-9') || l.includes('user-7')), []);
  });

  await check('metric calls without a running metric service', async () => {
    const down = { isOK: false, errMsg: 'metric service maybe not running' };
    await h.send({ op: 'metric', present: true, running: false });
    assert.deepEqual(await reply(h, 'setMetricPhyEvent', { ifName: 'eth0' }), down);
    assert.deepEqual(await reply(h, 'setMetricAccEvent', { mode: 'Global' }), down);
    // Probe addresses need only a metric service in the slot.
    assert.deepEqual(await reply(h, 'setMetricProbeAddrs', { addrs: ['1.2.3.4:5'] }), { isOK: true, errMsg: '' });
    assert.deepEqual(await reply(h, 'setT2MetricProbeAddrs', { addrs: ['1.2.3.4:5'] }), { isOK: true, errMsg: '' });
    await h.send({ op: 'metric', present: false });
    for (const method of ['setMetricPhyEvent', 'setMetricAccEvent', 'setMetricProbeAddrs', 'setT2MetricProbeAddrs']) {
      assert.deepEqual(await reply(h, method, {}), down, method);
    }
    assert.deepEqual(await reply(h, 'getMetricResult', { mode: 'Bonding' }),
      { response: { isOK: true, errMsg: '' }, results: {} });
    assert.deepEqual(await reply(h, 'addRules', { rules: [] }), { isOK: true, errMsg: '' });
    await h.take('SetProbeAddrs');
    await h.take('SetT2AccProbeAddr');
    assert.deepEqual(await h.take('UpdateAccMode'), []);
    await h.send({ op: 'metric', present: true, running: true });
  });

  await check('enable stream: dropped before listening, eight queued kept, the ninth dropped', async () => {
    // The two made before the service listened were logged by the notifier only.
    assert.equal((await h.waitLog('[AccNotifier] Notify Enable Acc {AccMode:1 Mandatory:true Code:10', 2)).length, 2);
    assert.equal(h.logLines('client maybe not connected yet!').length, 0);
    for (let i = 1; i <= 9; i++) {
      await h.send({ op: 'enable', accMode: 1, mandatory: i % 2 === 0, code: i, reason: `r${i}`, metricEvents: 'if-table' });
    }
    const warn = await h.waitLog('client maybe not connected yet!', 1);
    assert.equal(warn.length, 1);
    assert.match(warn[0], /level=warning/);
    assert.ok(warn[0].includes('[MpCoreService] Notify Enable Acc {AccMode:1 Mandatory:false Code:9 Reason:r9 MetricEvents:if-table} failed: client maybe not connected yet!'));
    const s = await collect(client, 'reportEnableAccEvent', {}, { count: 9, deadlineMs: 1500 });
    assert.deepEqual(s.messages.map((m) => m.code), [1, 2, 3, 4, 5, 6, 7, 8]);
    assert.deepEqual(s.messages[1], { accMode: 'Bonding', mandatory: true, code: 2, reason: 'r2' });
    assert.equal((await h.waitLog('[MpCoreService] Start ReportEnableAccEvent', 1)).length, 1);
    await h.until(() => h.logLines('[MpCoreService] Exit ReportEnableAccEvent, stream context done').length === 1,
      'stream exit line');
  });

  await check('disable stream: mode names, each record to one stream', async () => {
    const a = collect(client, 'reportDisableAccEvent', {}, { deadlineMs: 2000 });
    const b = collect(client, 'reportDisableAccEvent', {}, { deadlineMs: 2000 });
    await h.until(() => h.logLines('[MpCoreService] Start ReportDisableAccEvent').length === 2, 'two streams');
    const modes = [[0, 'Global'], [2, 'Redundant'], [3, 'FastSwitching'], [100, 'Direct'], [101, 'T2ACC'], [55, 'Unspec']];
    for (const [i, [num]] of modes.entries()) {
      await h.send({ op: 'disable', accMode: num, mandatory: true, code: -6 - i, reason: `why${i}` });
    }
    const [ra, rb] = await Promise.all([a, b]);
    const all = [...ra.messages, ...rb.messages].sort((x, y) => y.code - x.code);
    assert.deepEqual(all.map((m) => m.accMode), modes.map(([, name]) => name));
    assert.deepEqual(all.map((m) => m.code), modes.map((_, i) => -6 - i));
    assert.deepEqual(all[0], { accMode: 'Global', mandatory: true, code: -6, reason: 'why0' });
    assert.equal((await h.waitLog('[AccNotifier] Notify Disable Acc', modes.length)).length, modes.length);
  });

  await check('getPathFlowStatistics aggregates the last sample per session', async () => {
    const path = (o) => ({ id: 1, nic: 'eth0', state: 100, ...o });
    await h.send({ op: 'sample', sid: 0, paths: [path({ txPackets: 5000 })] });  // ignored
    await h.send({ op: 'sample', sid: 1, paths: [path({ txPackets: 999 })] });  // replaced below
    await h.send({ op: 'sample', sid: 1, paths: [path({ txPackets: 100, lost: 0.1, rxBytes: 1000000, rtt: 30,
      rxPackets: 700, txBytes: 150000, totalRxBytes: 9000000, totalTxBytes: 800000 })] });
    await h.send({ op: 'sample', sid: 2, paths: [
      path({ state: 60, txPackets: 300, lost: 0.5, rxBytes: 500000, rtt: 45, totalRxBytes: 1000, totalTxBytes: 2000 }),
      path({ id: 2, nic: '', txPackets: 10, lost: 1, rxBytes: 3000, txBytes: 6000 }),
      path({ id: 3, nic: 'wlan0', state: 30, txPackets: 10, lost: 0.3, rxBytes: 1, totalRxBytes: 77 }),
    ] });
    await h.send({ op: 'sample', sid: 3, close: true, paths: [
      path({ nic: 'eth1', state: 60, txPackets: 40, lost: 0.2, rxBytes: 4, rtt: 99, totalRxBytes: 5, totalTxBytes: 6 }),
    ] });
    const r = await reply(h, 'getPathFlowStatistics', {});
    assert.deepEqual(r.response, { isOK: true, errMsg: '' });
    const eth0Lost = f32(f32(f32(100 * f32(0.1)) + f32(300 * f32(0.5))) / 400);
    assert.deepEqual(r.pathSamples, {
      eth0: { nic: 'eth0', rxPackets: '700', txPackets: '400', rxBytes: '1500000', txBytes: '150000', lost: eth0Lost,
        rtt: '45', totalRxBytes: '9001000', totalTxBytes: '802000', rxRate: 4000000, txRate: 400000, state: '100' },
      default: { nic: 'default', rxPackets: '0', txPackets: '10', rxBytes: '3000', txBytes: '6000', lost: 1,
        rtt: '0', totalRxBytes: '0', totalTxBytes: '0', rxRate: 8000, txRate: 16000, state: '100' },
      wlan0: { nic: 'wlan0', rxPackets: '0', txPackets: '0', rxBytes: '0', txBytes: '0', lost: 0,
        rtt: '0', totalRxBytes: '0', totalTxBytes: '0', rxRate: 0, txRate: 0, state: '-2' },
      eth1: { nic: 'eth1', rxPackets: '0', txPackets: '0', rxBytes: '0', txBytes: '0', lost: 0,
        rtt: '0', totalRxBytes: '5', totalTxBytes: '6', rxRate: 0, txRate: 0, state: '60' },
    });
    assert.ok(Math.abs(eth0Lost - 0.4) < 1e-6);
    assert.equal((await h.waitLog('[MpCoreService] GetPathFlowStatistics: map[', 1)).length, 1);
  });

  await check('a second process on the same port fails to listen', async () => {
    const second = new Harness(['--port', String(h.port)]);
    const r = await Promise.race([second.exited, sleep(10000).then(() => null)]);
    if (!r) second.proc.kill('SIGKILL');
    assert.deepEqual(r, { code: 1, signal: null });
    assert.match(second.output, /level=fatal msg="\[MpCoreService\] failed to listen: listen tcp 127\.0\.0\.1:\d+: [^"]+"/);
    // The first still answers every call.
    assert.deepEqual(await reply(h, 'heartbeat', {}), { isOK: true, errMsg: '' });
  });

  await check('call.js from the command line', async () => {
    const run = (args) => new Promise((resolve) => {
      const p = spawn(process.execPath, [path.join(__dirname, 'call.js'), '--port', String(h.port), ...args]);
      let out = '';
      p.stdout.on('data', (d) => { out += d; });
      p.on('exit', (code) => resolve({ code, out: out.trim() }));
    });
    assert.deepEqual(await run(['heartbeat', '{"service":"x"}']),
      { code: 0, out: '{"ok":true,"reply":{"isOK":true,"errMsg":""}}' });
    await h.send({ op: 'loop', start: 'answer', error: 'no gateway' });
    assert.deepEqual(await run(['startAcc']), { code: 1, out: '{"ok":false,"code":2,"details":"no gateway"}' });
    // A node process loading the gRPC packages can take many seconds on a busy machine: the
    // bounds are for a hung run, the count ends the stream.
    const stream = run(['--count', '1', '--deadline', '30000', 'reportEnableAccEvent']);
    await h.until(() => h.logLines('[MpCoreService] Start ReportEnableAccEvent').length === 2, 'cli stream',
      30000);
    await h.send({ op: 'enable', accMode: 3, code: 1, reason: 'cli' });
    const r = await stream;
    assert.equal(r.code, 0);
    assert.deepEqual(JSON.parse(r.out).messages, [{ accMode: 'FastSwitching', mandatory: false, code: 1, reason: 'cli' }]);
  });

  await check('stopping the service ends open calls and streams at once', async () => {
    const stream = collect(client, 'reportEnableAccEvent', {}, { deadlineMs: 20000 });
    await h.send({ op: 'loop', start: 'ignore' });
    const taken = h.events.filter((e) => e.event === 'start-request').length;
    const start = unary(client, 'startAcc', {}, 20000);
    await h.until(() => h.logLines('[MpCoreService] Start ReportEnableAccEvent').length === 3, 'stream open');
    // The start is open once the loop took (and ignored) its request.
    await h.until(() => h.events.filter((e) => e.event === 'start-request').length > taken, 'start open');
    const exit = await h.quit();
    const [s, st] = await Promise.all([stream, start]);
    // Both had 20 s left: ended by the stop, not by their deadlines.
    assert.notEqual(s.code, grpc.status.DEADLINE_EXCEEDED);
    assert.notEqual(st.code, grpc.status.DEADLINE_EXCEEDED);
    assert.deepEqual(exit, { code: 0, signal: null });
  });

  for (const interval of ['0', '-5']) {
    await check(`getPathFlowStatistics with the intake off (interval ${interval})`, async () => {
      const off = await new Harness(['--interval', interval]).ready();
      try {
        await off.send({ op: 'sample', sid: 1, paths: [{ id: 1, nic: 'eth0', state: 100, txPackets: 3 }] });
        assert.deepEqual(await reply(off, 'getPathFlowStatistics', {}),
          { response: { isOK: true, errMsg: '' }, pathSamples: {} });
      } finally {
        assert.deepEqual(await off.quit(), { code: 0, signal: null });
      }
    });
  }

  process.stdout.write(results.join('\n') + '\n');
  const failed = results.filter((r) => r.startsWith('not ok')).length;
  process.stdout.write(`${results.length - failed} passed, ${failed} failed\n`);
  if (failed) process.stdout.write('--- harness output ---\n' + h.output);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  process.stderr.write(`control_api_test: ${e.stack}\n`);
  process.exit(1);
});
