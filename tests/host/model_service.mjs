// A stand-in for the model service of the agent host: it answers the streamed Messages API on
// loopback with a fixed list of turns per conversation, and logs every exchange.
//
//   node model_service.mjs SCRIPT.json LOG.jsonl   (prints "listening <port>" once it listens)
//
// SCRIPT: {"conversations": [{"match": "<text of its first user message>", "turns": [TURN...]}],
//          "vars": {"<name>": "<regular expression with one group>"}}
// TURN: {"bash": "<command>"} | {"bash": "<command>", "background": true}
//     | {"agent": "<prompt>", "description": "<short>"} | {"text": "<reply>"}
// A conversation's n-th request (n assistant messages so far) gets its n-th turn; past the end,
// and for a conversation no entry matches (the host's own side requests), a short text.
// "{{name}}" in a turn stands for the group of that variable's expression, taken from the first
// request (of any conversation) whose text it matches: what the host told an agent.
import fs from 'node:fs';
import http from 'node:http';

const [scriptPath, logPath] = process.argv.slice(2);
const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
const log = fs.openSync(logPath, 'a');
let toolIds = 0;
const vars = {};

function textOf(content) {
  if (typeof content === 'string') return content;
  return content.map((block) => (block.type === 'text' ? block.text : '')).join('');
}

// Every tool result of the conversation so far, whatever turn it answered.
function toolResults(messages) {
  const results = [];
  for (const message of messages) {
    if (message.role !== 'user' || typeof message.content === 'string') continue;
    for (const block of message.content) {
      if (block.type !== 'tool_result') continue;
      results.push({tool_use_id: block.tool_use_id, is_error: !!block.is_error,
                    content: typeof block.content === 'string' ? block.content : textOf(block.content || [])});
    }
  }
  return results;
}

function learn(text) {
  for (const [name, pattern] of Object.entries(script.vars || {})) {
    const found = vars[name] === undefined && text.match(new RegExp(pattern));
    if (found) vars[name] = found[1];
  }
}

function expand(turn) {
  const filled = {};
  for (const [key, value] of Object.entries(turn)) {
    filled[key] = typeof value !== 'string' ? value : value.replace(/\{\{(\w+)\}\}/g, (all, name) => {
      if (vars[name] === undefined) throw new Error(`no value for {{${name}}} yet`);
      return vars[name];
    });
  }
  return filled;
}

function blocksFor(turn) {
  if (turn.text !== undefined) return [{type: 'text', text: turn.text}];
  const id = `toolu_stand_in_${++toolIds}`;
  if (turn.bash !== undefined) {
    const input = {command: turn.bash, description: 'run a pelk command'};
    if (turn.background) input.run_in_background = true;
    return [{type: 'tool_use', id, name: 'Bash', input}];
  }
  if (turn.agent !== undefined) {
    return [{type: 'tool_use', id, name: 'Agent',
             input: {description: turn.description || 'helper', prompt: turn.agent, subagent_type: 'general-purpose'}}];
  }
  throw new Error(`unknown turn ${JSON.stringify(turn)}`);
}

function events(model, blocks) {
  const out = [];
  const send = (type, data) => out.push(`event: ${type}\ndata: ${JSON.stringify({type, ...data})}\n\n`);
  const toolUse = blocks.some((b) => b.type === 'tool_use');
  send('message_start', {message: {id: `msg_${Date.now()}`, type: 'message', role: 'assistant', model, content: [],
                                   stop_reason: null, stop_sequence: null,
                                   usage: {input_tokens: 10, output_tokens: 1}}});
  blocks.forEach((block, index) => {
    if (block.type === 'text') {
      send('content_block_start', {index, content_block: {type: 'text', text: ''}});
      send('content_block_delta', {index, delta: {type: 'text_delta', text: block.text}});
    } else {
      send('content_block_start', {index, content_block: {type: 'tool_use', id: block.id, name: block.name, input: {}}});
      send('content_block_delta', {index, delta: {type: 'input_json_delta', partial_json: JSON.stringify(block.input)}});
    }
    send('content_block_stop', {index});
  });
  send('message_delta', {delta: {stop_reason: toolUse ? 'tool_use' : 'end_turn', stop_sequence: null},
                         usage: {output_tokens: 1}});
  send('message_stop', {});
  return out.join('');
}

function answer(body) {
  const messages = body.messages || [];
  const first = messages.length ? textOf(messages[0].content) : '';
  const conversation = (script.conversations || []).find((c) => first.includes(c.match));
  const turn = messages.filter((m) => m.role === 'assistant').length;
  learn(JSON.stringify(body));
  let blocks = [{type: 'text', text: 'ok'}];
  if (conversation) {
    try {
      blocks = blocksFor(expand(conversation.turns[turn] || {text: 'done'}));
    } catch (e) {
      blocks = [{type: 'text', text: `stand-in script error: ${e.message}`}];
    }
  }
  fs.writeSync(log, JSON.stringify({conversation: conversation ? conversation.match : null, turn,
                                    first: first.slice(-300), results: toolResults(messages),
                                    tools: (body.tools || []).map((t) => t.name), reply: blocks}) + '\n');
  if (process.env.STAND_IN_BODIES) fs.appendFileSync(process.env.STAND_IN_BODIES, JSON.stringify(body) + '\n');
  return blocks;
}

const server = http.createServer((req, res) => {
  let data = '';
  req.on('data', (chunk) => (data += chunk));
  req.on('end', () => {
    if (req.method !== 'POST' || !req.url.startsWith('/v1/messages')) {
      res.writeHead(404, {'content-type': 'application/json'});
      res.end(JSON.stringify({type: 'error', error: {type: 'not_found_error', message: req.url}}));
      return;
    }
    const body = JSON.parse(data || '{}');
    if (req.url.startsWith('/v1/messages/count_tokens')) {
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(JSON.stringify({input_tokens: 10}));
      return;
    }
    const blocks = answer(body);
    if (body.stream) {
      res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache'});
      res.end(events(body.model, blocks));
    } else {
      const toolUse = blocks.some((b) => b.type === 'tool_use');
      res.writeHead(200, {'content-type': 'application/json'});
      res.end(JSON.stringify({id: `msg_${Date.now()}`, type: 'message', role: 'assistant', model: body.model,
                              content: blocks, stop_reason: toolUse ? 'tool_use' : 'end_turn', stop_sequence: null,
                              usage: {input_tokens: 10, output_tokens: 1}}));
    }
  });
});
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
