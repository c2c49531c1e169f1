// A stand-in for the model API on 127.0.0.1, for running the real agent host offline.
// Usage: node model_server.js SCRIPT LOG PORT_FILE
//   SCRIPT     JSON array of answers, one per turn of the main conversation: {"text": "..."} or
//              {"tool_use": {"name": "Bash", "input": {...}}}; turns past its end get {"text": "done"}.
//              Or {"main": [...], "others": {"MARK": [...]}}: a conversation whose first user message
//              holds MARK (a subagent's prompt, say) takes its answers from that array instead.
//              With "react": {"each": [...], "idle": ANSWER} the main conversation goes on past
//              its array as a model that listens to a monitor: a request that brings monitor
//              events (`<event>`) is answered with the answers of "each", one per turn, then
//              "idle" ends the turn until the next events come. With "expired": [...] beside them,
//              a request that brings the host's notice that the watch expired gets those answers
//              instead (one per turn), then "idle".
//              With "think_ms": N beside "main", each turn of the main conversation is answered
//              N ms after it came, as a model takes its time.
//   LOG        every request is appended as one JSON line {"at", "method", "url", "body", "answer"}
//              ("at": when it came, in ms of the epoch); and
//              LOG.expiries holds how many expiry notices the longest conversation so far carried,
//              rewritten (by rename) as soon as a request brings one more
//   PORT_FILE  written (whole, by rename) with the port once the server listens
// A request with tools is a turn of the main conversation: the number of assistant messages it
// carries picks its answer, so a repeated request gets the same answer. Side requests without
// tools (titles and the like) get a short text.
'use strict';
const fs = require('fs');
const http = require('http');

const [scriptPath, logPath, portPath] = process.argv.slice(2);
const loaded = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
const main = Array.isArray(loaded) ? loaded : loaded.main || [];
const others = Array.isArray(loaded) ? {} : loaded.others || {};
const react = Array.isArray(loaded) ? null : loaded.react || null;
const thinkMs = Array.isArray(loaded) ? 0 : loaded.think_ms || 0;

function firstUserText(request) {
  const first = (request.messages || []).find((m) => m.role === 'user');
  if (!first) return '';
  return typeof first.content === 'string' ? first.content : JSON.stringify(first.content);
}

// The host's notice that a watch expired, in both its forms.
const EXPIRED = '[Monitor expired after';

function textOf(m) {
  return typeof m.content === 'string' ? m.content : JSON.stringify(m.content);
}

// The answer of a turn past the main array for a model that listens to a monitor; worked out from
// the conversation alone, so a repeated request gets the same answer.
function reactAnswer(messages) {
  let since = -1; // assistant messages after the last one that brought events
  let answers = [];
  for (const m of messages) {
    if (m.role === 'assistant') {
      if (since >= 0) since += 1;
      continue;
    }
    const text = textOf(m);
    // The notice comes as an event too: it picks the answers when both came together.
    if (react.expired && text.includes(EXPIRED)) {
      answers = react.expired;
      since = 0;
    } else if (text.includes('<event>')) {
      answers = react.each || [];
      since = 0;
    }
  }
  return since >= 0 && since < answers.length ? answers[since] : react.idle;
}

// How many expiry notices the user's side of `messages` holds.
function expiriesIn(messages) {
  let n = 0;
  for (const m of messages) {
    if (m.role !== 'user') continue;
    n += textOf(m).split(EXPIRED).length - 1;
  }
  return n;
}

let expiriesSeen = 0;
function noteExpiries(request) {
  if (!Array.isArray(request.tools) || request.tools.length === 0) return;
  const n = expiriesIn(request.messages || []);
  if (n <= expiriesSeen) return;
  expiriesSeen = n;
  fs.writeFileSync(logPath + '.expiries.tmp', String(n));
  fs.renameSync(logPath + '.expiries.tmp', logPath + '.expiries');
}

function answerFor(request) {
  if (!Array.isArray(request.tools) || request.tools.length === 0) return { text: 'ok' };
  const messages = request.messages || [];
  const turn = messages.filter((m) => m.role === 'assistant').length;
  const text = firstUserText(request);
  const mark = Object.keys(others).find((m) => text.includes(m));
  if (mark !== undefined) return others[mark][turn] || { text: 'done' };
  if (turn < main.length || !react) return main[turn] || { text: 'done' };
  return reactAnswer(messages);
}

function events(answer, model, turn) {
  const out = [];
  const send = (type, data) => out.push(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  send('message_start', {
    message: {
      id: `msg_${turn}`, type: 'message', role: 'assistant', model, content: [],
      stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 1 },
    },
  });
  if (answer.tool_use) {
    send('content_block_start', {
      index: 0,
      content_block: { type: 'tool_use', id: `toolu_${turn}`, name: answer.tool_use.name, input: {} },
    });
    send('content_block_delta', {
      index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(answer.tool_use.input) },
    });
  } else {
    send('content_block_start', { index: 0, content_block: { type: 'text', text: '' } });
    send('content_block_delta', { index: 0, delta: { type: 'text_delta', text: answer.text } });
  }
  send('content_block_stop', { index: 0 });
  send('message_delta', {
    delta: { stop_reason: answer.tool_use ? 'tool_use' : 'end_turn', stop_sequence: null },
    usage: { output_tokens: 5 },
  });
  send('message_stop', {});
  return out.join('');
}

function message(answer, model, turn) {
  const content = answer.tool_use
    ? [{ type: 'tool_use', id: `toolu_${turn}`, name: answer.tool_use.name, input: answer.tool_use.input }]
    : [{ type: 'text', text: answer.text }];
  return {
    id: `msg_${turn}`, type: 'message', role: 'assistant', model, content,
    stop_reason: answer.tool_use ? 'tool_use' : 'end_turn', stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 5 },
  };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const at = Date.now();  // when the request came, in ms of the epoch
    const body = Buffer.concat(chunks).toString('utf8');
    const log = (answer) => fs.appendFileSync(logPath, JSON.stringify({ at, method: req.method, url: req.url, body, answer }) + '\n');
    const path = req.url.split('?')[0];
    if (req.method !== 'POST' || !path.startsWith('/v1/messages') || path.endsWith('/count_tokens')) log(null);
    if (req.method !== 'POST' || !path.startsWith('/v1/messages')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }));
      return;
    }
    if (path.endsWith('/count_tokens')) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ input_tokens: 10 }));
      return;
    }
    let request;
    try {
      request = JSON.parse(body);
    } catch (e) {
      log(null);
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'invalid_request_error', message: String(e) } }));
      return;
    }
    const answer = answerFor(request);
    log(answer);
    noteExpiries(request);
    const turn = (request.messages || []).filter((m) => m.role === 'assistant').length;
    const model = request.model || 'stand-in';
    const reply = () => {
      if (request.stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        res.end(events(answer, model, turn));
      } else {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(message(answer, model, turn)));
      }
    };
    if (thinkMs > 0 && Array.isArray(request.tools) && request.tools.length > 0) setTimeout(reply, thinkMs);
    else reply();
  });
});

server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portPath + '.tmp', String(server.address().port));
  fs.renameSync(portPath + '.tmp', portPath);
});
// The test ends us; should it vanish first, we go too, and never outlive a stuck run for long.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
setTimeout(() => process.exit(0), 15 * 60 * 1000).unref();
