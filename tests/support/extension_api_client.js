// A small WebSocket client of the daemon's API on node's own modules, for test extensions: it
// reads the daemon's command line options, authorises the socket with the extension's token and
// sends requests, each answered by the message carrying its callback id.
'use strict';

const crypto = require('crypto');
const net = require('net');

function readOptions(argv) {
  const options = {};
  for (const argument of argv) {
    const match = /^--([^=]+)=(.*)$/.exec(argument);
    if (match) options[match[1]] = match[2];
  }
  return options;
}

// One text frame from the client, masked as clients must.
function frame(text) {
  const payload = Buffer.from(text);
  const mask = crypto.randomBytes(4);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x81, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x81;
    header[1] = 0x80 | 126;
    header.writeUInt16BE(payload.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x81;
    header[1] = 0x80 | 127;
    header.writeBigUInt64BE(BigInt(payload.length), 2);
  }
  const masked = Buffer.alloc(payload.length);
  for (let i = 0; i < payload.length; ++i) masked[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([header, mask, masked]);
}

// The server's frames are unmasked; gives [text or null, bytes used] or null for an incomplete one.
function parseFrame(buffer) {
  if (buffer.length < 2) return null;
  let length = buffer[1] & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    length = Number(buffer.readBigUInt64BE(2));
    offset = 10;
  }
  if (buffer.length < offset + length) return null;
  const opcode = buffer[0] & 0x0f;
  const text = opcode === 1 ? buffer.slice(offset, offset + length).toString() : null;
  return [text, offset + length];
}

class ApiClient {
  constructor(socket) {
    this.socket = socket;
    this.pending = new Map();
    this.nextId = 1;
    this.received = Buffer.alloc(0);
    socket.on('data', (data) => this.onData(data));
  }

  onData(data) {
    this.received = Buffer.concat([this.received, data]);
    for (let parsed = parseFrame(this.received); parsed; parsed = parseFrame(this.received)) {
      this.received = this.received.slice(parsed[1]);
      if (parsed[0] === null) continue;
      const message = JSON.parse(parsed[0]);
      const resolve = this.pending.get(message.callback_id);
      if (resolve) {
        this.pending.delete(message.callback_id);
        resolve(message);
      }
    }
  }

  request(method, path, data) {
    const id = this.nextId++;
    const message = { method, path, callback_id: id };
    if (data !== undefined) message.data = data;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.socket.write(frame(JSON.stringify(message)));
    });
  }
}

// Resolves to an authorised client; options are the extension's command line.
function connect(argv) {
  const options = readOptions(argv);
  const [hostPort, ...pathParts] = options.apiUrl.split('/');
  const [host, port] = hostPort.split(':');
  const path = '/' + pathParts.join('/');
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(port), host, () => {
      socket.write(`GET ${path} HTTP/1.1\r\nHost: ${hostPort}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
                   `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    socket.once('error', reject);
    let head = Buffer.alloc(0);
    const onHead = (data) => {
      head = Buffer.concat([head, data]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.removeListener('data', onHead);
      if (!head.slice(0, 12).toString().startsWith('HTTP/1.1 101')) {
        reject(new Error('WebSocket upgrade refused: ' + head.slice(0, end).toString()));
        return;
      }
      const client = new ApiClient(socket);
      const rest = head.slice(end + 4);
      if (rest.length) client.onData(rest);
      client.request('POST', 'sessions/socket', { auth_token: options.authToken }).then((answer) => {
        if (answer.code >= 300) reject(new Error('authorisation refused: ' + JSON.stringify(answer)));
        else resolve(client);
      });
    };
    socket.on('data', onHead);
  });
}

module.exports = { connect, readOptions };
