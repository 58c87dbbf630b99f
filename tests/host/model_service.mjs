// A stand-in for the model service of the agent host: it answers the streamed Messages API on
// loopback with a fixed script of turns per conversation, reacts to the events the host delivers
// (Monitor lines, notices, ends of background tasks), and logs every exchange.
//
//   node model_service.mjs SCRIPT.json LOG.jsonl   (prints "listening <port>" once it listens)
//
// SCRIPT: {"conversations": [CONVERSATION...],
//          "vars": {"<name>": "<regular expression with one group>"}}
// CONVERSATION: {"match": "<text of its first user message>", "turns": [TURN...],
//                "on": [{"event": "<regular expression>", "turns": [TURN...]}
//                       | {"result": "<regular expression>", "turns": [TURN...]}
//                       | {"user": "<regular expression>", "turns": [TURN...]}...]}
// TURN: {"bash": "<command>"} | {"bash": "<command>", "background": true}
//     | {"agent": "<prompt>", "description": "<short>"}
//     | {"monitor": "<command>", "description": "<short>", "timeout_ms": N}
//     | {"task_stop": "<task id>"}
//     | {"read": "<path>"} | {"write": "<path>", "content": "<text>"}
//     | {"edit": "<path>", "old": "<text>", "new": "<text>"}
//     | {"text": "<reply>"}
//   Any turn may add "sleep_ms": N (answer N ms late: the agent stays busy meanwhile) and a
//   monitor or background bash turn "as": "<name>" (the host's id of its task becomes {{name}}).
//
// A conversation plays its "turns" one request at a time: a tool call, then, once its result
// comes back, the next turn; every session whose first message an entry matches plays it afresh.
// Past the end, and for a conversation no entry matches (the host's own side requests), a short
// text. An event is one task notification of the host; its text is its summary line and its
// event lines, entities decoded:
//   Monitor event: "<description>"
//   <line>
// When a request brings events, each event that an "on" expression matches (the first that
// does) starts a run of that reaction's turns, with the expression's named groups as variables.
// A run goes at once when nothing else is under way (the request is no tool result the script
// waits for, and no user text), else it waits until the sequence under way has answered its
// closing text, which then goes in the same reply as the run's first turn. A request that starts
// no run (user text, or events no reaction matches) takes the conversation's next turn, so a
// script without "on" answers every request with its next turn. What the user wrote while the
// agent was at work, which the host shows after the next tool result, is user text too: the
// agent's next turn waits, as a run does, until the sequence under way has answered its closing text.
// A "user" reaction is matched against the user text a later request brings (a new turn of a
// session that is fed messages, as a Psyche is; the first message starts "turns"): the first
// reaction that matches starts its run at once.
// A "result" reaction answers the result of one of the conversation's own tool calls (the first
// whose expression matches its text): its turns, which should be tool calls, play at once with its
// named groups as variables, and then what that call belonged to goes on where it was (an agent
// that follows "read on with: <command>" until the output says no more).
// "{{name}}" stands for a run's named group, else a task id named by "as", else the group of a
// "vars" expression, taken from the first request (of any conversation) whose text it matches:
// what the host told an agent.
//
// LOG, one line per answered request: {"conversation", "turn" (index in "turns" of the tool call
// it answered with, else of its text, else null), "steps": [{"sequence": "turns" | "on<N>",
// "run", "step"} one per reply block], "first", "results" (every tool result of the conversation
// so far), "tools", "reply", "shown": what the model was shown since its last reply, in order:
// {"kind": "user" | "reminder" | "system" | "result" | "event", "text", ...}; user text the host
// showed in the middle of a turn adds "mid_turn"; a result adds
// "tool_use_id" and "is_error", an event "task", "status", "summary", "line" (its event lines),
// "busy" (it came after a tool result instead of waking the agent)}, "at": when the request was
// answered, in ms since the epoch.
// STAND_IN_BODIES=<file> also logs every request body.
import fs from 'node:fs';
import http from 'node:http';

const [scriptPath, logPath] = process.argv.slice(2);
const script = JSON.parse(fs.readFileSync(scriptPath, 'utf8'));
const log = fs.openSync(logPath, 'a');
let toolIds = 0;
const vars = {};
const states = new Map();
const replies = new Map();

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

const entities = {amp: '&', lt: '<', gt: '>', quot: '"', apos: "'"};
const decode = (text) => text.replace(/&(amp|lt|gt|quot|apos);/g, (all, name) => entities[name]);
const field = (xml, tag) => {
  const found = xml.match(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`));
  return found ? decode(found[1]) : undefined;
};

// A text block as the model reads it: task notifications, reminders of the host, or what a
// person (or the host's system prompt) wrote.
function piecesOf(text, role) {
  const midTurn = role === 'system' && text.match(/^The user sent a new message while you were working:\n([\s\S]*?)(?:\n\nThis is how [\s\S]*)?$/);
  if (midTurn) return [{kind: 'user', text: midTurn[1], mid_turn: true}];
  const notifications = [...text.matchAll(/<task-notification>([\s\S]*?)<\/task-notification>/g)];
  if (notifications.length === 0) {
    const reminder = /^\s*<system-reminder>[\s\S]*<\/system-reminder>\s*$/.test(text);
    return [{kind: role === 'system' ? 'system' : reminder ? 'reminder' : 'user', text}];
  }
  return notifications.map(([, xml]) => {
    const summary = field(xml, 'summary') ?? '';
    const line = field(xml, 'event');
    return {kind: 'event', task: field(xml, 'task-id'), status: field(xml, 'status'), summary,
            line: line ?? null, text: line === undefined ? summary : `${summary}\n${line}`,
            busy: role === 'system'};
  });
}

// What the model was shown since its last reply.
function shownSince(messages) {
  let last = messages.length - 1;
  while (last >= 0 && messages[last].role !== 'assistant') --last;
  const shown = [];
  for (const message of messages.slice(last + 1)) {
    const blocks = typeof message.content === 'string' ? [{type: 'text', text: message.content}] : message.content;
    for (const block of blocks) {
      if (block.type === 'text') shown.push(...piecesOf(block.text, message.role));
      if (block.type === 'tool_result') {
        shown.push({kind: 'result', tool_use_id: block.tool_use_id, is_error: !!block.is_error,
                    text: typeof block.content === 'string' ? block.content : textOf(block.content || [])});
      }
    }
  }
  return shown;
}

function learn(text) {
  for (const [name, pattern] of Object.entries(script.vars || {})) {
    const found = vars[name] === undefined && text.match(new RegExp(pattern));
    if (found) vars[name] = found[1];
  }
}

function expand(turn, known) {
  const filled = {};
  for (const [key, value] of Object.entries(turn)) {
    filled[key] = typeof value !== 'string' ? value : value.replace(/\{\{(\w+)\}\}/g, (all, name) => {
      const value = known.find((scope) => scope[name] !== undefined)?.[name];
      if (value === undefined) throw new Error(`no value for {{${name}}} yet`);
      return value;
    });
  }
  return filled;
}

function toolFor(turn) {
  const id = `toolu_stand_in_${++toolIds}`;
  if (turn.bash !== undefined) {
    const input = {command: turn.bash, description: turn.description || 'run a pelk command'};
    if (turn.background) input.run_in_background = true;
    return {type: 'tool_use', id, name: 'Bash', input};
  }
  if (turn.agent !== undefined) {
    return {type: 'tool_use', id, name: 'Agent',
            input: {description: turn.description || 'helper', prompt: turn.agent, subagent_type: 'general-purpose'}};
  }
  if (turn.monitor !== undefined) {
    return {type: 'tool_use', id, name: 'Monitor',
            input: {description: turn.description || 'watch', timeout_ms: turn.timeout_ms ?? 300000, command: turn.monitor}};
  }
  if (turn.task_stop !== undefined) return {type: 'tool_use', id, name: 'TaskStop', input: {task_id: turn.task_stop}};
  if (turn.read !== undefined) return {type: 'tool_use', id, name: 'Read', input: {file_path: turn.read}};
  if (turn.write !== undefined) {
    return {type: 'tool_use', id, name: 'Write', input: {file_path: turn.write, content: turn.content ?? ''}};
  }
  if (turn.edit !== undefined) {
    return {type: 'tool_use', id, name: 'Edit', input: {file_path: turn.edit, old_string: turn.old, new_string: turn.new}};
  }
  throw new Error(`unknown turn ${JSON.stringify(turn)}`);
}

// The task id the host names in a tool's result, for "as".
function taskIdIn(result) {
  const found = result.match(/^Monitor started \(task (\w+)|^Command running in background with ID: (\w+)/);
  return found && (found[1] || found[2]);
}

// Where a conversation is: its turns' next index, the runs of reactions waiting, and which
// step each of its tool calls still out there belongs to.
function stateOf(conversation, first) {
  // Each session the entry matches plays it from its start: two openings are two sessions.
  const key = JSON.stringify([conversation.match, first]);
  let state = states.get(key);
  if (!state) {
    state = {next: 0, queue: [], runs: 0, pending: new Map(), named: {}, interrupted: []};
    states.set(key, state);
  }
  return state;
}

// The run that the first reaction of `kind` ("event", "result" or "user") whose expression matches `text` starts.
function reactionTo(conversation, kind, text) {
  const reactions = conversation.on || [];
  for (let index = 0; index < reactions.length; ++index) {
    if (reactions[index][kind] === undefined) continue;
    const found = text.match(new RegExp(reactions[index][kind]));
    if (found) return {sequence: `on${index}`, turns: reactions[index].turns, vars: {...found.groups}, step: 0};
  }
  return null;
}

// The blocks that answer one request of a conversation, and what each of them played.
function play(conversation, first, shown, opening) {
  const state = stateOf(conversation, first);
  let position = null;
  for (const item of shown) {
    if (item.kind === 'result' && state.pending.has(item.tool_use_id)) {
      const {step, as} = state.pending.get(item.tool_use_id);
      state.pending.delete(item.tool_use_id);
      if (as && taskIdIn(item.text)) state.named[as] = taskIdIn(item.text);
      position = {...step, step: step.step + 1};
      const run = reactionTo(conversation, 'result', item.text);
      if (run) {
        state.interrupted.push(position);
        position = {...run, run: ++state.runs};
      }
    }
  }
  let answer = null;
  for (const item of shown) {
    const run = item.kind === 'event' && reactionTo(conversation, 'event', item.text);
    if (run) state.queue.push({...run, run: ++state.runs});
    if (item.mid_turn && position) state.queue.push({sequence: 'turns', turns: conversation.turns, vars: {}});
    if (item.kind === 'user' && !answer && !opening) {
      const reply = reactionTo(conversation, 'user', item.text);
      if (reply) answer = {...reply, run: ++state.runs};
    }
  }
  const userText = shown.some((item) => item.kind === 'user');
  if (!position) {
    position = answer || (state.queue.length && !userText ? state.queue.shift()
                                                          : {sequence: 'turns', turns: conversation.turns, vars: {}});
  }
  const blocks = [];
  const steps = [];
  let sleep = 0;
  for (;;) {
    if (position.sequence === 'turns') position = {...position, step: state.next++};
    if (position.turns[position.step] === undefined && state.interrupted.length) {
      position = state.interrupted.pop();  // a result's reaction has run out
      continue;
    }
    const turn = expand(position.turns[position.step] || {text: 'done'}, [position.vars, state.named, vars]);
    sleep += turn.sleep_ms || 0;
    const step = {sequence: position.sequence, run: position.run ?? null, step: position.step};
    if (turn.text === undefined) {
      const tool = toolFor(turn);
      state.pending.set(tool.id, {step: position, as: turn.as});
      blocks.push(tool);
      steps.push(step);
      return {blocks, steps, sleep};
    }
    blocks.push({type: 'text', text: turn.text});
    steps.push(step);
    if (!state.queue.length) return {blocks, steps, sleep};
    position = state.queue.shift();
  }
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
  // A request the host sends again gets the same answer and moves nothing on.
  const key = JSON.stringify(messages);
  if (replies.has(key)) return {blocks: replies.get(key), sleep: 0};
  const first = messages.length ? textOf(messages[0].content) : '';
  const conversation = (script.conversations || []).find((c) => first.includes(c.match));
  learn(JSON.stringify(body));
  const shown = shownSince(messages);
  let played = {blocks: [{type: 'text', text: 'ok'}], steps: [], sleep: 0};
  if (conversation) {
    try {
      played = play(conversation, first, shown, !messages.some((message) => message.role === 'assistant'));
    } catch (e) {
      played = {blocks: [{type: 'text', text: `stand-in script error: ${e.message}`}], steps: [], sleep: 0};
    }
  }
  const main = played.steps.map((step, index) => ({step, block: played.blocks[index]}))
                             .filter(({step}) => step.sequence === 'turns');
  const turn = main.length ? (main.find(({block}) => block.type === 'tool_use') || main[0]).step.step : null;
  replies.set(key, played.blocks);
  fs.writeSync(log, JSON.stringify({conversation: conversation ? conversation.match : null, turn, steps: played.steps,
                                    first: first.slice(-300), results: toolResults(messages),
                                    tools: (body.tools || []).map((t) => t.name), reply: played.blocks, shown,
                                    at: Date.now()}) + '\n');
  if (process.env.STAND_IN_BODIES) fs.appendFileSync(process.env.STAND_IN_BODIES, JSON.stringify(body) + '\n');
  return played;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    // Decoded whole: a character split across two chunks, decoded chunk by chunk, would become two
    // U+FFFD in what the model is shown.
    const data = Buffer.concat(chunks).toString('utf8');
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
    const {blocks, sleep} = answer(body);
    setTimeout(() => {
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
    }, sleep);
  });
});
server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
